#pragma once
#include <expected>
#include <memory>
#include <string>

namespace ovrin {

// An error with a chain of causes, printed outermost first, joined by ": ".
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

    // A new error whose cause is this one.
    Error context(std::string message) const { return Error(std::move(message), *this); }

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    std::string text() const;

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

// clang with libstdc++ 12 has no std::expected; only the fuzz build (wire readers) uses clang.
#ifdef __cpp_lib_expected
template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
#endif

// "<what>: <strerror(errno)>", e.g. for a failed syscall.
Error errnoError(const std::string& what, int err);

}  // namespace ovrin
