// What a piece of sfu writes to standard output, taken from a temporary file put in its place.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

namespace sfutest {

template <class Fn> std::string captureStdout(Fn&& fn) {
    std::fflush(stdout);
    std::FILE* tmp = std::tmpfile();
    const int saved = ::dup(1);
    ::dup2(::fileno(tmp), 1);
    fn();
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    std::string out;
    std::rewind(tmp);
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) {
        out.append(buf, n);
    }
    std::fclose(tmp);
    return out;
}

} // namespace sfutest
