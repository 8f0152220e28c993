// Where Asio hands back a boost::system error, these turn it into this codebase's failure kinds:
// a cancelled wait becomes OperationCanceled, a socket call's errno becomes SocketError, TLS and
// other stream failures become IoError. The end of a stream is recognisable so that readers can
// treat it as "nothing more" rather than as a failure. TLS handshake failures are the caller's to
// turn into AuthenticationError.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "corvan/core/cancellation.h"

namespace corvan::core {

// The peer closed the stream: a clean end (eof) or a TLS stream cut without close_notify.
bool IsEndOfStream(const boost::system::error_code& error) noexcept;

// Whether the error comes from the TLS layer.
bool IsTlsError(const boost::system::error_code& error) noexcept;

// The failure for a non-zero error code:
// - operation_aborted while `token` is cancelled: OperationCanceled;
// - an end of stream: IoError "the connection was closed";
// - a TLS error: IoError with the TLS library's text;
// - an operating-system error (system category, name resolution included): SocketError with the
//   error number and its text;
// - anything else: IoError with the code's text.
std::exception_ptr ToException(const boost::system::error_code& error,
                               const CancelToken& token = {});
[[noreturn]] void ThrowError(const boost::system::error_code& error, const CancelToken& token = {});

// The same for a failure already caught: a boost::system::system_error is translated, anything
// else is returned unchanged.
std::exception_ptr TranslateException(std::exception_ptr failure, const CancelToken& token = {});

}  // namespace corvan::core
