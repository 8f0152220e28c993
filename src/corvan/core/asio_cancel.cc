/*
 * Picks the strand a cancellable operation runs on, reusing the caller's when recognised.
 */
#include "corvan/core/asio_cancel.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace corvan::core::detail {

namespace asio = boost::asio;

asio::any_io_executor OperationStrand(const asio::any_io_executor& executor) {
  // target() matches exact types only, so a strand over another inner executor gets wrapped again.
  if (executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
      executor.target<asio::strand<asio::any_io_executor>>() != nullptr) {
    return executor;
  }
  return asio::make_strand(executor);
}

}  // namespace corvan::core::detail
