// Result<T>: a value or one small error kind. Errors are values on every
// request path; nothing here throws.
//
//   Result<uint64_t> r = graph.Upsert(doc);
//   if (!r) return r.error();
#pragma once

#include <cassert>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace morix {

// The error kinds of context operations, in their wire order.
enum class WorkerError : uint8_t {
  kInvalidInput = 0,
  kLimitExceeded = 1,
  kRequiredUnavailable = 2,
  kBudgetUnsatisfiable = 3,
  kTokenizer = 4,
  kIntegrity = 5,
  kBaseMismatch = 6,
};

// The name written as the `error` text of a failed response.
std::string_view WorkerErrorName(WorkerError e);

template <class T, class E = WorkerError>
class [[nodiscard]] Result {
 public:
  static_assert(!std::is_same_v<std::decay_t<T>, E>, "value and error types must differ");

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(E error) : v_(std::in_place_index<1>, error) {}             // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  E error() const {
    assert(!ok());
    return std::get<1>(v_);
  }
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, E> v_;
};

// Success without a value.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(error), ok_(false) {}  // NOLINT

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  E error() const {
    assert(!ok_);
    return error_;
  }

 private:
  E error_{};
  bool ok_ = true;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

}  // namespace morix

// Propagates the error of an expression that yields a Result or Status.
#define MORIX_TRY(expr)                  \
  do {                                   \
    auto morix_try_r_ = (expr);          \
    if (!morix_try_r_) return morix_try_r_.error(); \
  } while (0)
