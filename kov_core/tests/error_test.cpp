/*
 * Checks that each kind of Error renders as a fixed prefix followed by its detail, and that the
 * numeric values of ErrorKind stay fixed. It also checks that from_current_exception turns any
 * thrown object into an Io error: allocation failures and system errors keep their numbers, and
 * anything else becomes an internal error carrying its message. Each test runs a table of cases,
 * and SCOPED_TRACE names the failing row.
 */
#include "kov_core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <ios>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace {

using kov_core::Error;
using kov_core::ErrorKind;

// Each factory picks the kind and the display prefix. os() adds the system's text for the number
// and then the number in parentheses, so ENOENT renders "No such file or directory (os error 2)".
TEST(Error, DisplayTextsByKind) {
  struct Case {
    Error error;
    ErrorKind kind;
    const char* text;
  };
  const Case cases[] = {
      {Error::os(ENOENT), ErrorKind::Io, "I/O error: No such file or directory (os error 2)"},
      {Error::os(ENOMEM), ErrorKind::Io, "I/O error: Cannot allocate memory (os error 12)"},
      {Error::io("incomplete zstd frame"), ErrorKind::Io, "I/O error: incomplete zstd frame"},
      {Error::invalid_input("too many entries"), ErrorKind::InvalidInput,
       "invalid input: too many entries"},
      {Error::corrupt("truncated header"), ErrorKind::Corrupt, "corrupt archive: truncated header"},
      {Error::unsupported("format version 9.0.0"), ErrorKind::Unsupported,
       "unsupported feature: format version 9.0.0"},
      {Error::cancelled(), ErrorKind::Cancelled, "operation cancelled"},
  };
  for (const Case& c : cases) {
    // The expected text labels any failure, so a failing row can be told apart from the others in
    // the loop.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.text);
  }
}

// Pins the integer value of each kind; reordering or inserting an enumerator fails here.
TEST(Error, KindNumbersAreStable) {
  EXPECT_EQ(static_cast<int>(ErrorKind::Io), 0);
  EXPECT_EQ(static_cast<int>(ErrorKind::InvalidInput), 1);
  EXPECT_EQ(static_cast<int>(ErrorKind::Corrupt), 2);
  EXPECT_EQ(static_cast<int>(ErrorKind::Unsupported), 3);
  EXPECT_EQ(static_cast<int>(ErrorKind::Cancelled), 4);
}

// A number with no known text still renders, using the "Unknown error N" wording and the number
// itself.
TEST(Error, UnknownErrorNumberStillRenders) {
  EXPECT_EQ(Error::os(9999).display(), "I/O error: Unknown error 9999 (os error 9999)");
}

// Whatever is thrown ends as an Error: allocation failures and system
// errors keep their numbers, anything else is named an internal error.
TEST(Error, EveryExceptionBecomesAnError) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* text;
  };
  // A length_error from reserving past max_size counts as an allocation failure, just like
  // bad_alloc. A filesystem_error keeps the errno of the failed open. A system_error outside the
  // system category, and a plain out_of_range, become internal errors that carry their what()
  // text. A thrown int has no text, so it is reported as an unknown exception.
  const Case cases[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); },
       "I/O error: Cannot allocate memory (os error 12)"},
      {"length_error", [] { std::vector<int>().reserve(std::vector<int>().max_size() + 1); },
       "I/O error: Cannot allocate memory (os error 12)"},
      {"system_error", [] { throw std::system_error(ENOSPC, std::system_category(), "write"); },
       "I/O error: No space left on device (os error 28)"},
      {"filesystem_error",
       [] { std::filesystem::directory_iterator("/nonexistent/kov-error-test"); },
       "I/O error: No such file or directory (os error 2)"},
      {"system_error of another category",
       [] { throw std::system_error(std::make_error_code(std::io_errc::stream), "read"); },
       "I/O error: internal error: read: iostream error"},
      {"out_of_range", [] { (void)std::vector<int>().at(3); },
       "I/O error: internal error: vector::_M_range_check: __n (which is 3) >= this->size() "
       "(which is 0)"},
      {"not a std::exception", [] { throw 42; }, "I/O error: internal error: unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      // Reached only if raise returned normally. ADD_FAILURE records the failure and lets the loop
      // go on to the next case.
      ADD_FAILURE() << "nothing was thrown";
    } catch (...) {
      // Called inside the catch-all handler, while the thrown object is still the one being
      // handled.
      const Error error = Error::from_current_exception();
      EXPECT_EQ(error.kind(), ErrorKind::Io);
      EXPECT_EQ(error.display(), c.text);
    }
  }
}

}  // namespace
