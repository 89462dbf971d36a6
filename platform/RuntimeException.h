// The exception hierarchy of the runtime: every failure that the framework
// raises is a RuntimeException carrying a message and an error number.
//
// Naming: the framework spells its hidden members and internal classes with
// leading underscores (such as "_Connect" or "__Init"). C++ reserves such
// names, so throughout this code base the leading underscores are dropped:
// "_Connect" is Connect, "__Init" is Init, "_WorkerIPCSocket" is
// WorkerIPCSocket. Every other name is spelled as the framework spells it.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace rt {

class RuntimeException : public std::exception {
 public:
  RuntimeException() = default;
  RuntimeException(std::string message, int64_t errorNumber)
      : message_(std::move(message)), errorNumber_(errorNumber) {}

  const std::string& Message() const { return message_; }
  int64_t ErrorNumber() const { return errorNumber_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // The class name of the exception object, as the runtime's reflection
  // would give it.
  virtual std::string_view ClassName() const { return "RuntimeException"; }

 private:
  std::string message_;
  int64_t errorNumber_ = 0;
};

// NOLINTBEGIN(bugprone-macro-parentheses): the arguments are class names.
#define RT_DECLARE_EXCEPTION(Name, Base)                          \
  class Name : public Base {                                      \
   public:                                                        \
    using Base::Base;                                             \
    std::string_view ClassName() const override { return #Name; } \
  }
// NOLINTEND(bugprone-macro-parentheses)

// Kinds that the runtime itself raises.
RT_DECLARE_EXCEPTION(FunctionNotFoundException, RuntimeException);
RT_DECLARE_EXCEPTION(IllegalCastException, RuntimeException);
RT_DECLARE_EXCEPTION(NilObjectException, RuntimeException);
RT_DECLARE_EXCEPTION(OutOfBoundsException, RuntimeException);
RT_DECLARE_EXCEPTION(StackOverflowException, RuntimeException);
RT_DECLARE_EXCEPTION(TypeMismatchException, RuntimeException);
RT_DECLARE_EXCEPTION(UnsupportedFormatException, RuntimeException);
RT_DECLARE_EXCEPTION(OutOfMemoryException, RuntimeException);
RT_DECLARE_EXCEPTION(InvalidArgumentException, RuntimeException);
RT_DECLARE_EXCEPTION(ThreadAlreadyRunningException, RuntimeException);

// The two kinds that mark an end rather than a failure.
RT_DECLARE_EXCEPTION(EndException, RuntimeException);
RT_DECLARE_EXCEPTION(ThreadEndException, RuntimeException);

// A failed system call: the message names the call and its context, the
// error number is the errno value.
RT_DECLARE_EXCEPTION(IOException, RuntimeException);

// Raised for the shell facility.
RT_DECLARE_EXCEPTION(ShellNotAvailableException, RuntimeException);
RT_DECLARE_EXCEPTION(ShellNotRunningException, RuntimeException);

// Runs `f` and gives its result, with every failure in the runtime's own
// kinds: the C++ library under the runtime raises exceptions of its own,
// which become std::bad_alloc -> OutOfMemoryException and any other
// std::exception -> RuntimeException with its what() text. Runtime
// exceptions, and objects that are no exception at all, pass unchanged.
template <class F>
decltype(auto) WithRuntimeExceptions(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const RuntimeException&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw OutOfMemoryException("out of memory", 0);
  } catch (const std::exception& e) {
    throw RuntimeException(e.what(), 0);
  }
}

// The IOException for the errno value `error`, naming `call` and `context`
// (a path or a descriptor) in the message; and the same, thrown.
IOException SystemError(std::string_view call, std::string_view context, int error);
[[noreturn]] void ThrowSystemError(std::string_view call, std::string_view context, int error);

}  // namespace rt
