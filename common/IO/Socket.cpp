#include "common/IO/Socket.h"

namespace tarnwick::IO {

std::string ErrorText(int error) {
    switch (error) {
    case kSuccess: return "Success";
    case kErrShort: return "Broken pipe";
    case kErrClosed: return "Connection reset by peer";
    case kErrNoStream: return "Not a socket";
    case kErrTimedOut: return "Connection timed out";
    default: return "error " + std::to_string(error);
    }
}

} // namespace tarnwick::IO
