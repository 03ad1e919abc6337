// Result<T, E>: a value or one small error kind. Errors are values on every
// request path; nothing here throws.
//
//   Result<uint64_t> r = graph.Upsert(doc);
//   if (!r) return r.error();
//
// An error of a narrower kind passes up into a wider one unchanged when the
// wider kind declares the conversion (a specialisation of ErrorConversion),
// so MORIX_TRY works across subsystems.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

#include <cstdint>

namespace morix {

// Declared here so Result<T> can default to it; defined in common/error.h.
enum class WorkerError : uint8_t;

// Specialise with `static constexpr To Convert(From)` to let errors of kind
// `From` pass into results of kind `To`.
template <class From, class To>
struct ErrorConversion;

template <class From, class To>
concept ConvertibleError = !std::is_same_v<From, To> && requires(From f) {
  { ErrorConversion<From, To>::Convert(f) } -> std::same_as<To>;
};

template <class T, class E = WorkerError>
class [[nodiscard]] Result {
 public:
  static_assert(!std::is_same_v<std::decay_t<T>, E>, "value and error types must differ");

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(E error) : v_(std::in_place_index<1>, error) {}             // NOLINT
  template <ConvertibleError<E> F>
  Result(F error) : v_(std::in_place_index<1>, ErrorConversion<F, E>::Convert(error)) {}  // NOLINT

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
  template <ConvertibleError<E> F>
  Result(F error) : error_(ErrorConversion<F, E>::Convert(error)), ok_(false) {}  // NOLINT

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

}  // namespace morix

// Propagates the error of an expression that yields a Result or Status.
#define MORIX_TRY(expr)                  \
  do {                                   \
    auto morix_try_r_ = (expr);          \
    if (!morix_try_r_) return morix_try_r_.error(); \
  } while (0)
