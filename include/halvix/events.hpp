/* libhalvix — typed event dispatch of the C++ layer.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

/**
 * @file halvix/events.hpp
 * @brief Typed event dispatch to the host: halvix::host_value,
 * halvix::Pair and halvix::EventOps.
 *
 * One part of the C++ layer, usable alone; <halvix.hpp> includes them all.
 */
#ifndef HALVIX_HPP_EVENTS
#define HALVIX_HPP_EVENTS

#include <halvix/variant.hpp>

#if HALVIX_HPP_CXX17 /* else config.hpp's one error says why */
namespace halvix {
inline namespace HALVIX_HPP_NAMESPACE {

/* ---- Host values and event dispatch -------------------------------------- */

/**
 * @brief Customisation point: how a value of @p T is handed to the host.
 *
 * Pair values and declaration arguments are host-defined pointers. By
 * default the layer hands over:
 *  - const char *, string literals and std::string (its c_str(), valid for
 *    the full expression) as they are; void pointers and nullptr too;
 *  - ObjectPath, ObjectPathView, Signature and SignatureView as their text;
 *  - bool as the string "true" or "false";
 *  - integers (not char, which is refused) as decimal text, and floating
 *    point as the shortest text that reads back as the same double, in the
 *    C locale (a '.' separator; "nan", "inf", "-inf"); halvix::pair() keeps
 *    the text in the pair it returns (a TextPair), dispatch_one() on its
 *    stack.
 *
 * That is what the stand-in host expects: every pair member a NUL-terminated
 * string. Specialise this template, with a static member
 * `gpointer to (const T &)`, for a host's own types, or to replace the
 * default of bool, a number type or a path type (for a host that takes
 * integers as GINT_TO_POINTER(), say). std::string_view is refused: it is
 * not NUL-terminated.
 */
template <class T, class = void> struct host_value {};

/** @brief One key/value pair of an event, as the host receives it. */
struct Pair {
  gpointer key;   ///< the first value of the pair
  gpointer value; ///< the second value of the pair
};

/** @brief Room for a number written as text: any 64-bit integer, or a
 * double in the shortest form that reads back the same. */
inline constexpr std::size_t kTextPairSize = G_ASCII_DTOSTR_BUF_SIZE;

/**
 * @brief A pair whose value the layer wrote as text, kept inside the pair:
 * what halvix::pair() returns for a number. The value points into the
 * pair, so it lives as long as the expression that made it: pass it to
 * dispatch() there, as `dispatch (id, halvix::pair ("count", n))`.
 */
struct TextPair {
  gpointer key;              ///< the first value of the pair
  char text[kTextPairSize];  ///< the second value, as text
  /** @return the second value, as the host receives it: the text */
  gpointer value () const noexcept { return const_cast<char *> (text); }
};

/// @cond HALVIX_INTERNAL
namespace detail {
template <class T, class = void> struct has_host_value : std::false_type {};
template <class T>
struct has_host_value<T, std::void_t<decltype (host_value<T>::to (std::declval<const T &> ()))>>
    : std::true_type {};

template <class D>
inline constexpr bool is_character_v =
    std::is_same_v<D, char> || std::is_same_v<D, wchar_t> || std::is_same_v<D, char16_t> ||
    std::is_same_v<D, char32_t>
#if defined(__cpp_char8_t)
    || std::is_same_v<D, char8_t>
#endif
    ;
/* A value the layer writes as text in a TextPair: a number, unless the
 * host maps its type itself. */
template <class D>
inline constexpr bool is_text_number_v = std::is_arithmetic_v<D> && !std::is_same_v<D, bool> &&
                                         !is_character_v<D> && !has_host_value<D>::value;

/* @p v as text into @p out (kTextPairSize bytes). */
template <class T>
void
write_number (char *out, T v) noexcept
{
  if constexpr (std::is_floating_point_v<T>)
    {
      const double d = static_cast<double> (v);
      /* The shortest of 15, 16 or 17 digits that reads back the same. */
      g_ascii_formatd (out, kTextPairSize, "%.15g", d);
      if (g_ascii_strtod (out, nullptr) != d)
        g_ascii_formatd (out, kTextPairSize, "%.16g", d);
      if (g_ascii_strtod (out, nullptr) != d)
        g_ascii_formatd (out, kTextPairSize, "%.17g", d);
    }
  else if constexpr (std::is_signed_v<T>)
    g_snprintf (out, kTextPairSize, "%" G_GINT64_FORMAT, static_cast<gint64> (v));
  else
    g_snprintf (out, kTextPairSize, "%" G_GUINT64_FORMAT, static_cast<guint64> (v));
}

template <class T>
gpointer
host_pointer (const T &v) noexcept
{
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, std::string_view>)
    {
      static_assert (dependent_false<T>,
                     "halvix::pair: a std::string_view is not NUL-terminated; pass a "
                     "const char * or a std::string");
      return nullptr;
    }
  else if constexpr (std::is_same_v<D, const char *> || std::is_same_v<D, char *>)
    return const_cast<char *> (static_cast<const char *> (v));
  else if constexpr (std::is_same_v<D, std::string>)
    return const_cast<char *> (v.c_str ());
  else if constexpr (std::is_same_v<D, std::nullptr_t>)
    return nullptr;
  else if constexpr (std::is_pointer_v<D> &&
                     std::is_void_v<std::remove_cv_t<std::remove_pointer_t<D>>>)
    return const_cast<void *> (static_cast<const void *> (v));
  else if constexpr (has_host_value<D>::value)
    return host_value<D>::to (v);
  else if constexpr (std::is_same_v<D, bool>)
    return const_cast<char *> (v ? "true" : "false");
  else if constexpr (std::is_same_v<D, ObjectPath> || std::is_same_v<D, ObjectPathView> ||
                     std::is_same_v<D, Signature> || std::is_same_v<D, SignatureView>)
    return const_cast<char *> (v.c_str ());
  else if constexpr (is_character_v<D>)
    {
      static_assert (dependent_false<T>,
                     "halvix::pair: a character is neither a string nor a number; pass a "
                     "const char * or an int");
      return nullptr;
    }
  else if constexpr (is_text_number_v<D>)
    {
      static_assert (dependent_false<T>,
                     "halvix: a number is written as text, which needs room: pass it as the "
                     "value of halvix::pair() or dispatch_one()");
      return nullptr;
    }
  else
    {
      static_assert (dependent_false<T>,
                     "halvix::pair: no host value for this type; pass a string, a number, a "
                     "bool, a path or a pointer, or specialise halvix::host_value");
      return nullptr;
    }
}

inline Pair
as_pair (const Pair &p) noexcept
{
  return p;
}
inline Pair
as_pair (const TextPair &p) noexcept
{
  return {p.key, p.value ()};
}

inline Result<void>
dispatch_result (gboolean sent, GError *error) noexcept
{
  if (sent)
    {
      if (error != nullptr)
        g_error_free (error);
      return {};
    }
  if (error != nullptr)
    return Error (error);
  return Error (HALVIX_PLUGIN_ERROR, HALVIX_PLUGIN_ERROR_FAILED,
                "The event was refused without a reason");
}

}  // namespace detail
/// @endcond

/** A pair for EventOps::dispatch().
 * @param key the first value, as a host value
 * @param value the second value, as a host value (see halvix::host_value
 *   for what each type becomes)
 * @return a Pair; for a number a TextPair, which holds its text. A
 *   std::string's pointer, and a TextPair's text, are valid for the full
 *   expression */
template <class K, class V>
auto
pair (const K &key, const V &value) noexcept
{
  if constexpr (detail::is_text_number_v<std::decay_t<V>>)
    {
      TextPair made;
      made.key = detail::host_pointer (key);
      detail::write_number (made.text, value);
      return made;
    }
  else
    return Pair{detail::host_pointer (key), detail::host_pointer (value)};
}

/**
 * @brief The event operations of both owners (Plugin, DbusPlugin); @p Self
 * provides core(), the HalvixPlugin record.
 */
template <class Self> class EventOps {
 public:
  /** halvix_plugin_declare_event().
   * @param id the event's id
   * @param arg1 first declaration argument, as a host value (for the
   *   stand-in host: the event's name, kept by pointer)
   * @param arg2 second declaration argument, as a host value
   * @return true when the host accepted the declaration */
  template <class A1, class A2 = std::nullptr_t>
  bool declare (int id, const A1 &arg1, const A2 &arg2 = nullptr) noexcept
  {
    return halvix_plugin_declare_event (core_ (), id, detail::host_pointer (arg1),
                                        detail::host_pointer (arg2)) != FALSE;
  }
  /** halvix_plugin_undeclare_event().
   * @param id the event's id */
  void undeclare (int id) noexcept { halvix_plugin_undeclare_event (core_ (), id); }
  /** halvix_plugin_event_declared().
   * @param id the event's id
   * @return true when @p id is declared with a handle above 0 */
  bool declared (int id) noexcept { return halvix_plugin_event_declared (core_ (), id) != FALSE; }

  /**
   * Sends event @p id with the given pairs (made by halvix::pair()) through
   * halvix_plugin_dispatch_event_list(), on a value list that lives on the
   * stack: no allocation of the layer's.
   * @param id the event's id
   * @param pairs the values, each a halvix::Pair or halvix::TextPair
   *   (what halvix::pair() makes)
   * @return success, or the error: the host's, the library's, or
   *   HALVIX_PLUGIN_ERROR_FAILED "The event was refused without a reason"
   *   when the list form returned FALSE without one
   */
  template <class... P> Result<void> dispatch (int id, const P &...pairs) noexcept
  {
    if constexpr (!((std::is_same_v<P, Pair> || std::is_same_v<P, TextPair>) && ...))
      {
        static_assert (detail::dependent_false<P...>,
                       "halvix: dispatch() takes halvix::pair (key, value) arguments");
        return {};
      }
    else if constexpr (sizeof... (P) == 0)
      {
        GError *error = nullptr;
        const gboolean sent = halvix_plugin_dispatch_event_list (core_ (), id, nullptr, &error);
        return detail::dispatch_result (sent, error);
      }
    else
      {
        constexpr std::size_t n = 2 * sizeof... (P);
        const Pair flat[] = {detail::as_pair (pairs)...};
        GList nodes[n];
        for (std::size_t i = 0; i < n; i++)
          {
            nodes[i].data = i % 2 == 0 ? flat[i / 2].key : flat[i / 2].value;
            nodes[i].prev = i > 0 ? &nodes[i - 1] : nullptr;
            nodes[i].next = i + 1 < n ? &nodes[i + 1] : nullptr;
          }
        GError *error = nullptr;
        const gboolean sent = halvix_plugin_dispatch_event_list (core_ (), id, nodes, &error);
        return detail::dispatch_result (sent, error);
      }
  }
  /** halvix_plugin_dispatch_event(): one pair, nothing reported.
   * @param id the event's id
   * @param key the pair's first value, as a host value
   * @param value the pair's second value, as a host value (a number is
   *   written as text on the stack, as halvix::pair() does) */
  template <class K, class V> void dispatch_one (int id, const K &key, const V &value) noexcept
  {
    const auto held = halvix::pair (key, value); /* a number's text lives here */
    const Pair made = detail::as_pair (held);
    halvix_plugin_dispatch_event (core_ (), id, made.key, made.value);
  }

 private:
  HalvixPlugin *core_ () noexcept { return static_cast<Self *> (this)->core (); }
};

}  // namespace HALVIX_HPP_NAMESPACE
}  // namespace halvix

#endif /* HALVIX_HPP_CXX17 */

#endif /* HALVIX_HPP_EVENTS */
