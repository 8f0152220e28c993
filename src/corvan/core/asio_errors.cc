/*
 * Sorts Asio error codes into this codebase's exception kinds. ToException makes the whole
 * decision as a chain where the first match wins; ThrowError throws its result, and
 * TranslateException feeds it the code of a caught system_error.
 */
#include "corvan/core/asio_errors.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "corvan/core/errors.h"

namespace corvan::core {

namespace asio = boost::asio;

bool IsEndOfStream(const boost::system::error_code& error) noexcept {
  return error == asio::error::eof || error == asio::ssl::error::stream_truncated;
}

bool IsTlsError(const boost::system::error_code& error) noexcept {
  return error.category() == asio::error::get_ssl_category() ||
         error.category() == asio::ssl::error::get_stream_category();
}

std::exception_ptr ToException(const boost::system::error_code& error, const CancelToken& token) {
  // An abort without a cancelled token, such as a socket closed during a read, falls through to
  // the system category and becomes a SocketError.
  if (error == asio::error::operation_aborted && token.IsCancellationRequested()) {
    return std::make_exception_ptr(OperationCanceled());
  }
  // Must precede the TLS test: stream_truncated is in the SSL stream category, so IsTlsError
  // matches it too.
  if (IsEndOfStream(error)) return std::make_exception_ptr(IoError("the connection was closed"));
  if (IsTlsError(error)) return std::make_exception_ptr(IoError(error.message()));
  if (error.category() == boost::system::system_category() ||
      error.category() == asio::error::get_netdb_category() ||
      error.category() == asio::error::get_addrinfo_category()) {
    return std::make_exception_ptr(SocketError(error.value(), error.message()));
  }
  return std::make_exception_ptr(IoError(error.message()));
}

void ThrowError(const boost::system::error_code& error, const CancelToken& token) {
  std::rethrow_exception(ToException(error, token));
}

std::exception_ptr TranslateException(std::exception_ptr failure, const CancelToken& token) {
  try {
    // `failure` must not be null, as rethrow_exception requires.
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    return ToException(error.code(), token);
  } catch (...) {
    return failure;
  }
}

}  // namespace corvan::core
