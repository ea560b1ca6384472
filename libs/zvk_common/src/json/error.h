#pragma once
// Read errors of our JSON reader. Every error carries its kind, a message and
// the place where reading stopped (line from 1, counted by line feeds; column
// from 1, in bytes within the line).

#include <cstddef>
#include <expected>
#include <string>

namespace zvk_common::json {

enum class ErrorKind {
  // Malformed text: a missing ":", "," or bracket, a trailing comma, a member
  // name that is not a string, a bad number, string or escape.
  Syntax,
  EndOfText,           // the text ends inside a value, an array or an object
  TrailingCharacters,  // something other than whitespace after the value
  Depth,               // the nesting budget is used up
  InvalidUtf8,
  InvalidType,     // a value of the wrong kind
  InvalidValue,    // a value of the right kind out of range
  InvalidLength,   // an array with the wrong number of elements
  UnknownVariant,  // a variant name outside an enumeration
  MissingField,
  DuplicateField,
};

struct Error {
  ErrorKind kind = ErrorKind::Syntax;
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "message at line L column C"
  std::string text() const;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace zvk_common::json
