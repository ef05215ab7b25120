/*
 * Builds an Error of each kind and renders it as text, and turns an exception in flight into an
 * Error without letting another one escape. An Io error carries either an errno or a message, and
 * both message() and display() prefer the errno's text whenever the number is nonzero.
 */
#include "kov_core/error.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>

namespace kov_core::error {

Error Error::os(int error_number) { return Error(ErrorKind::Io, error_number, {}); }
Error Error::io(std::string message) { return Error(ErrorKind::Io, 0, std::move(message)); }
Error Error::invalid_input(std::string message) {
  return Error(ErrorKind::InvalidInput, 0, std::move(message));
}
Error Error::corrupt(std::string message) {
  return Error(ErrorKind::Corrupt, 0, std::move(message));
}
Error Error::unsupported(std::string message) {
  return Error(ErrorKind::Unsupported, 0, std::move(message));
}
Error Error::cancelled() { return Error(ErrorKind::Cancelled, 0, {}); }

namespace {

// If building the message throws, the result falls back to ENOMEM, so this stays noexcept.
Error internal_error(const char* what) noexcept {
  try {
    return Error::io(std::string("internal error: ") + what);
  } catch (...) {
    return Error::os(ENOMEM);
  }
}

}  // namespace

// Must be called while an exception is being handled: the bare rethrow sorts it by type, and both
// bad_alloc and length_error become ENOMEM.
Error Error::from_current_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return os(ENOMEM);
  } catch (const std::length_error&) {
    return os(ENOMEM);
  } catch (const std::system_error& error) {
    const std::error_category& category = error.code().category();
    // Only a positive code from the system or generic category is taken as an errno; any other
    // code keeps its text as an internal error.
    if (error.code().value() > 0 &&
        (category == std::system_category() || category == std::generic_category()))
      return os(error.code().value());
    return internal_error(error.what());
  } catch (const std::exception& error) {
    return internal_error(error.what());
  } catch (...) {
    return internal_error("unknown exception");
  }
}

std::string os_error_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling the buffer.
  const char* description = ::strerror_r(error_number, buffer, sizeof buffer);
  // Gives "<description> (os error 2)" for errno 2.
  return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

std::string Error::message() const {
  if (kind_ == ErrorKind::Io && error_number_ != 0) return os_error_text(error_number_);
  if (kind_ == ErrorKind::Cancelled) return "operation cancelled";
  return message_;
}

std::string Error::display() const {
  switch (kind_) {
    case ErrorKind::Io:
      return "I/O error: " + (error_number_ != 0 ? os_error_text(error_number_) : message_);
    case ErrorKind::InvalidInput:
      return "invalid input: " + message_;
    case ErrorKind::Corrupt:
      return "corrupt archive: " + message_;
    case ErrorKind::Unsupported:
      return "unsupported feature: " + message_;
    case ErrorKind::Cancelled:
      break;
  }
  // Reached by Cancelled and by any kind value the switch does not name.
  return "operation cancelled";
}

}  // namespace kov_core::error
