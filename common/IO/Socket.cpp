/*
 * Maps the transport's own error values to fixed texts, and any other value to the platform's text
 * for it, or to a numbered fallback when the platform has none.
 */
#include "common/IO/Socket.h"

#include "common/Core/Tools.h"

namespace tarnwick::IO {

std::string ErrorText(int error) {
    switch (error) {
    case kSuccess: return "Success";
    case kErrShort: return "Broken pipe";
    case kErrClosed: return "Connection reset by peer";
    case kErrNoStream: return "Not a socket";
    case kErrTimedOut: return "Connection timed out";
    default: {
        // Passed-through codes of the platform or a library.
        std::string text = Core::Tools::ErrnoText(error);
        // A value such as 99 that has no platform text comes back as "error 99".
        return text.empty() ? "error " + std::to_string(error) : text;
    }
    }
}

} // namespace tarnwick::IO
