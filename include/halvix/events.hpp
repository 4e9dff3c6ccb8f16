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

namespace halvix {
inline namespace HALVIX_HPP_NAMESPACE {

/* ---- Host values and event dispatch -------------------------------------- */

/**
 * @brief Customisation point: how a value of @p T is handed to the host.
 *
 * Pair values and declaration arguments are host-defined pointers. The
 * layer maps const char *, string literals, std::string (its c_str(),
 * valid for the full expression), void pointers and nullptr; specialise
 * this template, with a static member `gpointer to (const T &)`, for a
 * host's own types. std::string_view is refused: it is not NUL-terminated.
 */
template <class T, class = void> struct host_value {};

/** @brief One key/value pair of an event, as the host receives it. */
struct Pair {
  gpointer key;   ///< the first value of the pair
  gpointer value; ///< the second value of the pair
};

/// @cond HALVIX_INTERNAL
namespace detail {
template <class T, class = void> struct has_host_value : std::false_type {};
template <class T>
struct has_host_value<T, std::void_t<decltype (host_value<T>::to (std::declval<const T &> ()))>>
    : std::true_type {};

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
  else
    {
      static_assert (dependent_false<T>,
                     "halvix::pair: no host value for this type; pass a string or a pointer, "
                     "or specialise halvix::host_value");
      return nullptr;
    }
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
   * @param pairs the values, each a halvix::Pair
   * @return success, or the error: the host's, the library's, or
   *   HALVIX_PLUGIN_ERROR_FAILED "The event was refused without a reason"
   *   when the list form returned FALSE without one
   */
  template <class... P> Result<void> dispatch (int id, const P &...pairs) noexcept
  {
    if constexpr (!(std::is_same_v<P, Pair> && ...))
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
        const Pair flat[] = {pairs...};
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
   * @param value the pair's second value, as a host value */
  template <class K, class V> void dispatch_one (int id, const K &key, const V &value) noexcept
  {
    halvix_plugin_dispatch_event (core_ (), id, detail::host_pointer (key),
                                  detail::host_pointer (value));
  }

 private:
  HalvixPlugin *core_ () noexcept { return static_cast<Self *> (this)->core (); }
};

/** A pair for EventOps::dispatch().
 * @param key the first value, as a host value
 * @param value the second value, as a host value
 * @return the pair; a std::string's pointer is valid for the full expression */
template <class K, class V>
Pair
pair (const K &key, const V &value) noexcept
{
  return {detail::host_pointer (key), detail::host_pointer (value)};
}

}  // namespace HALVIX_HPP_NAMESPACE
}  // namespace halvix

#endif /* HALVIX_HPP_EVENTS */
