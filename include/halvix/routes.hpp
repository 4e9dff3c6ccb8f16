/* libhalvix — signal and property routes of the C++ layer.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

/**
 * @file halvix/routes.hpp
 * @brief Signal and property routes: a handler stored with its name and
 * the typed unpacking of a GVariant into its parameters.
 *
 * One part of the C++ layer, usable alone; <halvix.hpp> includes them all.
 */
#ifndef HALVIX_HPP_ROUTES
#define HALVIX_HPP_ROUTES

#include <halvix/handlers.hpp>

#if HALVIX_HPP_CXX17 /* else config.hpp's one error says why */
namespace halvix {
inline namespace HALVIX_HPP_NAMESPACE {

/// @cond HALVIX_INTERNAL
namespace detail {

/* Unpacks @value (of the handler's type, checked by the caller) with one
 * g_variant_get() and calls @f. */
template <std::size_t I, class S> struct SlotAt {
  S value{};
};
template <class Seq, class... S> struct Slots;
template <std::size_t... I, class... S>
struct Slots<std::index_sequence<I...>, S...> : SlotAt<I, S>... {};

/* The slots are plain bases, not a std::tuple: cheaper to instantiate. */
template <class F, class Fmt, class... A, std::size_t... I>
void
unpack_and_call_at (F &f, GVariant *value, std::index_sequence<I...>)
{
  Slots<std::index_sequence<I...>, typename Traits<bare_t<A>>::slot...> slots{};
  g_variant_get (value, Fmt::str,
                 &static_cast<SlotAt<I, typename Traits<bare_t<A>>::slot> &> (slots).value...);
  struct Dropper {
    decltype (slots) &s;
    ~Dropper ()
    {
      (Traits<bare_t<A>>::drop (
           static_cast<SlotAt<I, typename Traits<bare_t<A>>::slot> &> (s).value),
       ...);
    }
  } dropper{slots};
  f (Traits<bare_t<A>>::take (
      static_cast<SlotAt<I, typename Traits<bare_t<A>>::slot> &> (slots).value)...);
}

template <class F, class Fmt, class... A>
void
unpack_and_call (F &f, GVariant *value, std::tuple<A...> *)
{
  unpack_and_call_at<F, Fmt, A...> (f, value, std::index_sequence_for<A...>{});
}

template <class Args> struct tuple_forms;
template <class... A> struct tuple_forms<std::tuple<A...>> {
  using sig = cat_t<Chars<'('>, typename Traits<bare_t<A>>::sig..., Chars<')'>>;
  using fmt = cat_t<Chars<'('>, typename Traits<bare_t<A>>::fmt..., Chars<')'>>;
};

struct Route {
  int         id;
  bool        property;
  char        name[64];
  const char *signature;
  Inline      handler;
  /* The "g-signal" or "g-properties-changed" handler of the record that
   * delivers to the routes of its id and kind, 0 before one is connected;
   * every such route holds the same one. */
  gulong      connected;
  /* The library's number of a route it holds (a signal route on any
   * interface, or a followed object's property route): delivered by the
   * library, not by the record's proxy. 0 for the proxy's routes. */
  guint       held;
  /* FALSE: @value is not of the handler's type; nothing was called. */
  bool (*invoke) (Route &route, GVariant *value);
};

/* A signal's name travels in a message's header, where the bus takes only
 * member names; a property's travels as a string in the body of Get, Set
 * and PropertiesChanged, and services also name them "num-enroll-stages"
 * or "2fa-required": letters, digits, '_' and '-', as GDBus takes them. */
inline bool
route_name_ok (const char *name, bool property) noexcept
{
  if (name == nullptr)
    return false;
  if (!property)
    return g_dbus_is_member_name (name);
  if (name[0] == '\0')
    return false;
  for (const char *c = name; *c != '\0'; c++)
    if (!g_ascii_isalnum (*c) && *c != '_' && *c != '-')
      return false;
  return true;
}

template <class F> bool
invoke_signal (Route &route, GVariant *value)
{
  using Args = typename fixed_call<F>::args;
  if (!g_variant_is_of_type (value, G_VARIANT_TYPE (tuple_forms<Args>::sig::str)))
    return false;
  guarded ("the handler of signal ", route.name, [&] {
    unpack_and_call<F, typename tuple_forms<Args>::fmt> (stored<F> (route.handler), value,
                                                          static_cast<Args *> (nullptr));
  });
  return true;
}

template <class F> bool
invoke_property (Route &route, GVariant *value)
{
  using Args = typename fixed_call<F>::args;
  using A = bare_t<std::tuple_element_t<0, Args>>;
  if (!g_variant_is_of_type (value, G_VARIANT_TYPE (Traits<A>::sig::str)))
    return false;
  guarded ("the handler of property ", route.name, [&] {
    unpack_and_call<F, typename Traits<A>::fmt> (stored<F> (route.handler), value,
                                                  static_cast<Args *> (nullptr));
  });
  return true;
}

}  // namespace detail
/// @endcond

}  // namespace HALVIX_HPP_NAMESPACE
}  // namespace halvix

#endif /* HALVIX_HPP_CXX17 */

#endif /* HALVIX_HPP_ROUTES */
