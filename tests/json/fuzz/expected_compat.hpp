// Fuzz build only. clang 14, the compiler that carries libFuzzer here,
// cannot compile the standard library's std::expected (it relies on
// conditionally trivial destructors), so this build supplies a small
// stand-in with the part of its interface the JSON layer uses. The normal
// build never sees this file.
#pragma once

#include <version>

#if !defined(__cpp_lib_expected)
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

// Marks a value as an error, so that expected can tell it from a result even when T and E are the
// same type.
template <class E>
class unexpected {
 public:
  template <class Err = E>
  constexpr explicit unexpected(Err&& e) : e_(std::forward<Err>(e)) {}
  constexpr E& error() & { return e_; }
  constexpr const E& error() const& { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  E e_;
};
// Needed because the constructor deduces Err, not E. The guide takes its argument by value, so a
// string literal gives E = const char*.
template <class E>
unexpected(E) -> unexpected<E>;

// Matches the bare type only, so callers strip references and const first.
template <class T>
inline constexpr bool is_unexpected_v = false;
template <class E>
inline constexpr bool is_unexpected_v<unexpected<E>> = true;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected() : v_(std::in_place_index<0>) {}
  // Without the first two conditions this template could win over the copy constructor for a
  // non-const expected, or store an unexpected as a value when T can be built from one.
  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
           !is_unexpected_v<std::remove_cvref_t<U>> &&
           std::is_constructible_v<T, U>) constexpr expected(U&& u)
      : v_(std::in_place_index<0>, std::forward<U>(u)) {}
  // Implicit, so a function returning expected can simply return an unexpected; G may differ from
  // E if E can be built from it.
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u.error())) {}

  constexpr bool has_value() const { return v_.index() == 0; }
  constexpr explicit operator bool() const { return has_value(); }
  // std::get checks the index: reading the alternative not held throws std::bad_variant_access,
  // here as in operator*, operator-> and error().
  constexpr T& value() & { return std::get<0>(v_); }
  constexpr const T& value() const& { return std::get<0>(v_); }
  constexpr T&& value() && { return std::get<0>(std::move(v_)); }
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  // Index 0 is the value, 1 the error; access goes by index because T and E may be the same type.
  std::variant<T, E> v_;
};

// A variant cannot hold void, so success is a flag beside the error.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : ok_(false), e_(u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : ok_(false), e_(std::move(u.error())) {}

  constexpr bool has_value() const { return ok_; }
  constexpr explicit operator bool() const { return ok_; }
  // Unchecked, unlike the primary template: after success it returns the default-built E.
  constexpr E& error() & { return e_; }
  constexpr const E& error() const& { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  bool ok_ = true;
  // Exists on success too, so E must be default-constructible.
  E e_{};
};

}  // namespace std
#endif
