// Stops: the end of an operation on a broken invariant or a failed random
// source. A stop is not an error value. It deliberately does not derive from
// std::exception, so that only the command runner and start-up, which catch
// qv::Stop by name, ever see it.
#pragma once

#include <string>
#include <string_view>

namespace qv {

class Stop {
 public:
  explicit Stop(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

[[noreturn]] void stop(std::string_view message);

}  // namespace qv
