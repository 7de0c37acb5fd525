#pragma once

#include <string>
#include <utility>
#include <variant>

namespace platform {

// What went wrong, in the words of the library or the system that failed.
struct Failure {
  std::string description;
};

// The value of a call that succeeded carries nothing but the fact.
struct Done {};

// A value or the failure that prevented it. The platform layer reports errors with
// this instead of exceptions, so that callers decide what a failure means.
template <class T>
class Expected {
 public:
  // Implicit, so that a function returns its value or its failure as it is.
  Expected(T value) : state_(std::move(value)) {}
  Expected(Failure failure) : state_(std::move(failure)) {}

  explicit operator bool() const { return state_.index() == 0; }
  T& operator*() { return std::get<0>(state_); }
  const T& operator*() const { return std::get<0>(state_); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }
  const std::string& error() const { return std::get<1>(state_).description; }
  // The failure, to pass on from a call that fails for the same reason.
  const Failure& failure() const { return std::get<1>(state_); }

 private:
  std::variant<T, Failure> state_;
};

}  // namespace platform
