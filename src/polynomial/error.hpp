// Errors of the core.
//
// Expected failures (a dimension mismatch, a refused argument) are values: every core operation
// returns a Result<T> holding either its value or a TreeError. The core never prints and never sees
// Python; the Python surface maps a TreeError to ValueError.
//
// A broken internal invariant is different: it is thrown as an InternalFailure carrying its message
// and the source location where it was detected, and the entry wrapper of the Python surface turns
// it into the module's internal-failure exception.
#pragma once

#include <cstdint>
#include <exception>
#include <new>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace korvex {

class TreeError {
public:
    // Variants in tag order; only Other carries a message of its own.
    enum class Kind : std::uint8_t {
        IncompatibleComposition = 0,
        IncompatibleEvaluation = 1,
        UnsupportedType = 2,
        IncompatibleShape = 3,
        Other = 4,
    };

    explicit TreeError(Kind kind) : kind_(kind) {}
    explicit TreeError(std::string message) : kind_(Kind::Other), message_(std::move(message)) {}

    Kind kind() const { return kind_; }

    // The text users see. "Incompatibile" is the established spelling of variant 1.
    std::string_view message() const {
        switch (kind_) {
            case Kind::IncompatibleComposition: return "Incompatible dimensions for composition";
            case Kind::IncompatibleEvaluation: return "Incompatibile dimensions for evaluation";
            case Kind::UnsupportedType: return "Unsupported data type for evaluation";
            case Kind::IncompatibleShape: return "Incompatible shape for evaluation";
            case Kind::Other: break;
        }
        return message_;
    }

private:
    Kind kind_;
    std::string message_;
};

// Value or TreeError. Deliberately small: construct from either, test with ok(), take with value()
// or error().
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(TreeError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    T& value() & { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const T& value() const& { return std::get<0>(state_); }
    const TreeError& error() const { return std::get<1>(state_); }
    TreeError&& take_error() { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, TreeError> state_;
};

// A broken internal invariant. Never used for anything a caller can provoke by ordinary bad input.
class InternalFailure : public std::exception {
public:
    InternalFailure(std::string message, std::source_location where)
        : message_(std::move(message)), where_(where) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::source_location& where() const noexcept { return where_; }

private:
    std::string message_;
    std::source_location where_;
};

[[noreturn]] inline void internal_failure(std::string message,
                                          std::source_location where = std::source_location::current()) {
    throw InternalFailure(std::move(message), where);
}

// An allocation that cannot be served, with what was asked for (the Python surface raises it as
// MemoryError with this text). Being a std::bad_alloc, it is caught wherever one is.
class AllocationFailure : public std::bad_alloc {
public:
    explicit AllocationFailure(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

[[noreturn]] inline void allocation_failure(std::string message) { throw AllocationFailure(std::move(message)); }

// Thrown when long work ends early because its caller's stop request said so (the caller knows why,
// for example a signal waiting to be handled). Nothing of the work is kept.
struct Interrupted {};

}  // namespace korvex
