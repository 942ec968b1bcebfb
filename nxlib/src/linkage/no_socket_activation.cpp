// The D-Bus library is linked from its static archive (see the top CMakeLists.txt). Its
// archive calls two functions of the service manager's library, and only to take over
// listening sockets that a service manager hands to a bus daemon at its start. No program here
// listens for D-Bus connections, so they answer "no sockets handed over" and the process does
// without that library and the six it loads in turn (about 800 KiB of resident pages each).
extern "C" {

int sd_listen_fds(int) {
    return 0;
}

int sd_is_socket(int, int, int, int) {
    return 0;
}

} // extern "C"
