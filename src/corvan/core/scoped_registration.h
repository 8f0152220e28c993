// The one shape of a handle that keeps something registered until it goes: a callback on a
// cancellation token, a datagram handler of the multiplexer, a responder of a TCP listener. The
// handle owns one removal and runs it exactly once, on Reset or when destroyed; moving the
// handle hands the removal on.
#pragma once

#include <optional>
#include <utility>

namespace corvan::core {

// `Removal` is a small value whose noexcept call operator removes the registration it names.
template <class Removal>
class ScopedRegistration {
 public:
  ScopedRegistration() = default;
  explicit ScopedRegistration(Removal removal) noexcept : removal_(std::move(removal)) {}
  ScopedRegistration(ScopedRegistration&& other) noexcept
      : removal_(std::exchange(other.removal_, std::nullopt)) {}
  ScopedRegistration& operator=(ScopedRegistration&& other) noexcept {
    if (this != &other) {
      Reset();
      removal_ = std::exchange(other.removal_, std::nullopt);
    }
    return *this;
  }
  ScopedRegistration(const ScopedRegistration&) = delete;
  ScopedRegistration& operator=(const ScopedRegistration&) = delete;
  ~ScopedRegistration() { Reset(); }

  // Removes the registration now; afterwards the handle is empty.
  void Reset() noexcept {
    if (std::optional<Removal> removal = std::exchange(removal_, std::nullopt)) (*removal)();
  }
  // True until the removal has run or been handed on.
  bool Active() const noexcept { return removal_.has_value(); }

 private:
  std::optional<Removal> removal_;
};

}  // namespace corvan::core
