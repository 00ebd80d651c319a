// The library's error types. Each carries a message (an I/O error also its errno); its text form is
// that message. Only the C entry points catch them.
#pragma once

#include <exception>
#include <string>

namespace vorin {

class MessageError : public std::exception {
  public:
    explicit MessageError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

  private:
    std::string message_;
};

// Raised by the library's own checks.
class VORINException : public MessageError {
  public:
    using MessageError::MessageError;
};

// An operating-system call on a file failed: the message is the path, " :: " and the system's
// reason; code is the errno value.
class IOError : public VORINException {
  public:
    IOError(std::string message, int code) : VORINException(std::move(message)), code_(code) {}
    int code() const noexcept { return code_; }

  private:
    int code_;
};

// Reading a Variant as a kind it cannot be converted to.
class VariantTypeMismatchException : public MessageError {
  public:
    using MessageError::MessageError;
};

// A numeric conversion that cannot be done: out of range or not a number.
class ConversionException : public MessageError {
  public:
    using MessageError::MessageError;

    // "Could not convert `<value>` of type <from> to type <to>."
    static ConversionException make(const std::string& value, const std::string& from,
                                    const std::string& to) {
        return ConversionException("Could not convert `" + value + "` of type " + from +
                                   " to type " + to + ".");
    }
};

}  // namespace vorin
