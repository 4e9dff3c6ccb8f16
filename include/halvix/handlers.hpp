/* libhalvix — handlers stored inline in the C++ layer.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

/**
 * @file halvix/handlers.hpp
 * @brief Handlers stored inline, without allocation: the checks on their
 * types, the slots, and halvix::member().
 *
 * One part of the C++ layer, usable alone; <halvix.hpp> includes them all.
 */
#ifndef HALVIX_HPP_HANDLERS
#define HALVIX_HPP_HANDLERS

#include <halvix/variant.hpp>

#if HALVIX_HPP_CXX17 /* else config.hpp's one error says why */
namespace halvix {
inline namespace HALVIX_HPP_NAMESPACE {

/* ---- Handlers stored inline ----------------------------------------------- */

/// @cond HALVIX_INTERNAL
namespace detail {

inline constexpr std::size_t kInlineSize = 2 * sizeof (void *);

struct Inline {
  alignas (void *) unsigned char bytes[kInlineSize];
};

template <class F> constexpr bool
capture_ok ()
{
  if constexpr (!std::is_trivially_copyable_v<F> || !std::is_trivially_destructible_v<F>)
    {
      static_assert (dependent_false<F>,
                     "halvix: a handler may capture only `this`, pointers and references "
                     "(it is stored inline, copied bitwise and never destroyed)");
      return false;
    }
  else if constexpr (sizeof (F) > kInlineSize || alignof (F) > alignof (void *))
    {
      static_assert (dependent_false<F>,
                     "halvix: a handler may capture at most two pointers or references "
                     "(it is stored inline, without allocation)");
      return false;
    }
  else
    return true;
}

template <class F> void
store (Inline &where, const F &f) noexcept
{
  ::new (static_cast<void *> (where.bytes)) F (f);
}

template <class F> F &
stored (Inline &where) noexcept
{
  return *std::launder (static_cast<F *> (static_cast<void *> (where.bytes)));
}

/* Parameter types of a callable with one fixed call operator. */
template <class T> struct call_args;
template <class R, class... A> struct call_args<R (*) (A...)> {
  using type = std::tuple<A...>;
};
template <class R, class... A> struct call_args<R (*) (A...) noexcept> {
  using type = std::tuple<A...>;
};
template <class C, class R, class... A> struct call_args<R (C::*) (A...)> {
  using type = std::tuple<A...>;
};
template <class C, class R, class... A> struct call_args<R (C::*) (A...) const> {
  using type = std::tuple<A...>;
};
template <class C, class R, class... A> struct call_args<R (C::*) (A...) noexcept> {
  using type = std::tuple<A...>;
};
template <class C, class R, class... A> struct call_args<R (C::*) (A...) const noexcept> {
  using type = std::tuple<A...>;
};

template <class F, class = void> struct fixed_call : std::false_type {};
template <class F>
struct fixed_call<F, std::void_t<typename call_args<decltype (&F::operator())>::type>>
    : std::true_type {
  using args = typename call_args<decltype (&F::operator())>::type;
};
template <class R, class... A> struct fixed_call<R (*) (A...), void> : std::true_type {
  using args = std::tuple<A...>;
};
template <class R, class... A> struct fixed_call<R (*) (A...) noexcept, void> : std::true_type {
  using args = std::tuple<A...>;
};

/* A container or tuple of views: its elements would be converted one by
 * one, and a view of a converted element outlives it. */
template <class T> struct nests_view : std::false_type {};
template <class T, class A> struct nests_view<std::vector<T, A>>
    : std::bool_constant<!is_owned<T>::value> {};
template <class... T> struct nests_view<std::tuple<T...>>
    : std::bool_constant<!is_owned<std::tuple<T...>>::value> {};
template <class M> struct nests_view_map
    : std::bool_constant<!is_owned<typename M::key_type>::value ||
                         !is_owned<typename M::mapped_type>::value> {};

template <class T> constexpr bool
view_nested ()
{
  if constexpr (is_map<T>::value)
    return nests_view_map<T>::value;
  else
    return nests_view<T>::value;
}

template <class A> inline constexpr bool param_by_value_or_const_ref =
    !std::is_reference_v<A> ||
    (std::is_lvalue_reference_v<A> && std::is_const_v<std::remove_reference_t<A>>);

template <class Args> struct params_ok;
template <class... A> struct params_ok<std::tuple<A...>> {
  static constexpr bool mapped = (is_mapped<bare_t<A>>::value && ...);
  static constexpr bool passing = (param_by_value_or_const_ref<A> && ...);
  static constexpr bool flat_views = (!view_nested<bare_t<A>> () && ...);
};

/* Checks a signal or property handler; Arity -1 means any. One diagnostic
 * per misuse: each branch stops the checks after it. */
template <class F, int Arity> constexpr bool
handler_ok ()
{
  if constexpr (!fixed_call<F>::value)
    {
      static_assert (dependent_false<F>,
                     "halvix: a handler needs fixed parameter types (no `auto` parameters, "
                     "no overloads)");
      return false;
    }
  else if constexpr (Arity >= 0 &&
                     std::tuple_size_v<typename fixed_call<F>::args> != std::size_t (Arity))
    {
      static_assert (dependent_false<F>,
                     "halvix: a property handler takes exactly one parameter, the new value");
      return false;
    }
  else if constexpr (!params_ok<typename fixed_call<F>::args>::mapped)
    {
      static_assert (dependent_false<F>,
                     "halvix: a handler parameter has no D-Bus type (use bool, the <cstdint> "
                     "integers, double, const char *, std::string_view, std::string, ObjectPath, "
                     "Signature, Variant, VariantRef, StrvView, Bytes, UnixFd, std::vector, "
                     "std::map, std::tuple)");
      return false;
    }
  else if constexpr (!params_ok<typename fixed_call<F>::args>::passing)
    {
      static_assert (dependent_false<F>,
                     "halvix: take handler parameters by value or by const reference");
      return false;
    }
  else if constexpr (!params_ok<typename fixed_call<F>::args>::flat_views)
    {
      static_assert (dependent_false<F>,
                     "halvix: a view (const char *, std::string_view, VariantRef, StrvView, "
                     "Bytes, ObjectPathView, SignatureView) may be a handler parameter, not an "
                     "element of a container or tuple: use the owning type there (std::string, "
                     "Variant, std::vector<std::string>, ...)");
      return false;
    }
  else
    return capture_ok<F> ();
}

/* A slot of the layer: a handler stored inline and a typed caller. */
template <class... A> class Slot {
 public:
  template <class F> void set (const F &f) noexcept
  {
    store (storage_, f);
    call_ = [] (Inline &storage, A... args) { stored<F> (storage) (args...); };
  }
  explicit operator bool () const noexcept { return call_ != nullptr; }
  void operator() (A... args) { call_ (storage_, args...); }

 private:
  Inline storage_{};
  void (*call_) (Inline &, A...) = nullptr;
};

/* Runs @body; in a build with exceptions, an escaping exception is
 * reported once and dropped, so that it never unwinds through C. */
template <class Body> void
guarded (const char *what, const char *detail_text, Body &&body) noexcept
{
#if defined(__cpp_exceptions)
  try
    {
      body ();
    }
  catch (...)
    {
      g_log ("halvix", G_LOG_LEVEL_CRITICAL, "An exception escaped %s%s; it was dropped", what,
             detail_text);
    }
#else
  (void) what;
  (void) detail_text;
  body ();
#endif
}

}  // namespace detail
/// @endcond

/// @cond HALVIX_INTERNAL
namespace detail {
template <auto Method, class T, class Type = decltype (Method)> struct Bound;
template <auto Method, class T, class C, class R, class... A>
struct Bound<Method, T, R (C::*) (A...)> {
  T *object;
  R operator() (A... args) const { return (object->*Method) (std::forward<A> (args)...); }
};
template <auto Method, class T, class C, class R, class... A>
struct Bound<Method, T, R (C::*) (A...) const> {
  const T *object;
  R operator() (A... args) const { return (object->*Method) (std::forward<A> (args)...); }
};
template <auto Method, class T, class C, class R, class... A>
struct Bound<Method, T, R (C::*) (A...) noexcept> {
  T *object;
  R operator() (A... args) const { return (object->*Method) (std::forward<A> (args)...); }
};
template <auto Method, class T, class C, class R, class... A>
struct Bound<Method, T, R (C::*) (A...) const noexcept> {
  const T *object;
  R operator() (A... args) const { return (object->*Method) (std::forward<A> (args)...); }
};
}  // namespace detail
/// @endcond

/**
 * A member function as a handler: member<&T::method> (object) calls
 * object->method with the handler's parameters, which are those of the
 * member function. One pointer, stored inline like a lambda.
 * @param object the object, which must outlive the handler's registration
 * @return the handler
 */
template <auto Method, class T>
detail::Bound<Method, T>
member (T *object) noexcept
{
  return {object};
}

}  // namespace HALVIX_HPP_NAMESPACE
}  // namespace halvix

#endif /* HALVIX_HPP_CXX17 */

#endif /* HALVIX_HPP_HANDLERS */
