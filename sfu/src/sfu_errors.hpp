#pragma once
// The exceptions of sfu carry tagged error information: a text and an exit code.
#include <boost/exception/error_info.hpp>
#include <boost/exception/exception.hpp>
#include <exception>

namespace nxdirect {

using tag_what = boost::error_info<struct tag_what_, const char*>;
using tag_exit_code = boost::error_info<struct tag_exit_code_, int>;

// A command of the device protocol got no reply (or only reception errors) within its attempts.
struct no_response : virtual boost::exception, virtual std::exception {};

} // namespace nxdirect
