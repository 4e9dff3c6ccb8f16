/* libhalvix — typed calls of the C++ layer.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

/**
 * @file halvix/calls.hpp
 * @brief The typed replies of blocking and asynchronous calls, and the
 * record of a call in flight (halvix::CallHandle).
 *
 * One part of the C++ layer, usable alone; <halvix.hpp> includes them all.
 */
#ifndef HALVIX_HPP_CALLS
#define HALVIX_HPP_CALLS

#include <halvix/fds.hpp>
#include <halvix/variant.hpp>

#if HALVIX_HPP_CXX17 /* else config.hpp's one error says why */
namespace halvix {
inline namespace HALVIX_HPP_NAMESPACE {

/// @cond HALVIX_INTERNAL
namespace detail {

/* What an async handler receives: Result<R> of a reply. */
template <class T> struct result_of_handler {
  static constexpr bool ok = false;
  using type = void;
};
template <class R> struct result_of_handler<std::tuple<Result<R>>> {
  static constexpr bool ok = true;
  using type = R;
};
template <class R> struct result_of_handler<std::tuple<const Result<R> &>> {
  static constexpr bool ok = true;
  using type = R;
};
template <class R> struct result_of_handler<std::tuple<Result<R> &&>> {
  static constexpr bool ok = true;
  using type = R;
};

template <class R> struct reply_forms {
  using sig = cat_t<Chars<'('>, typename Traits<R>::sig, Chars<')'>>;
};
template <class... R> struct reply_forms<std::tuple<R...>> {
  using sig = cat_t<Chars<'('>, typename Traits<R>::sig..., Chars<')'>>;
};

/* The bus refuses a call past its limit of calls waiting for a reply on one
 * connection without naming it: the message is made to name it (the
 * remote error's name, which leads the message, stays). */
inline GError *
name_the_limit (GError *error) noexcept
{
  if (!g_error_matches (error, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED))
    return error;
  gchar *message = g_strdup_printf (
      "%s (the bus's max_replies_per_connection: calls waiting for a reply on one connection, "
      "128 on a default system bus)",
      error->message);
  g_free (error->message);
  error->message = message;
  return error;
}

/* The untyped part of reply_result(), kept out of its instantiations.
 * Takes @reply and @error. Returns the value to convert (@reply itself
 * when @whole, else its one child), owned; or null, with @failed set
 * unless @sig is null (no value wanted). @method (and @property, for a
 * property read) name the call in the error. */
inline GVariant *
reply_value (GVariant *reply, GError *error, const char *sig, bool whole, Error &failed,
             const char *method, const char *property = nullptr)
{
  if (reply == nullptr)
    {
      failed = Error (error != nullptr ? name_the_limit (error)
                                       : g_error_new_literal (G_IO_ERROR, G_IO_ERROR_FAILED,
                                                              "The call failed without an error"));
      return nullptr;
    }
  if (error != nullptr)
    g_error_free (error);
  GVariant *value = nullptr;
  if (sig != nullptr && !g_variant_is_of_type (reply, G_VARIANT_TYPE (sig)))
    failed = Error::format (G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                            "The reply to %s%s%s has type %s, not %s", method,
                            property != nullptr ? " of property " : "",
                            property != nullptr ? property : "", g_variant_get_type_string (reply),
                            sig);
  else if (sig != nullptr)
    value = whole ? g_variant_ref (reply) : g_variant_get_child_value (reply, 0);
  g_variant_unref (reply);
  return value;
}

/* The value of @property's reply, unboxed; as reply_value(). */
inline GVariant *
property_value (GVariant *reply, GError *error, Error &failed, const char *property)
{
  GVariant *boxed = reply_value (reply, error, "(v)", false, failed, "Get", property);
  if (boxed == nullptr)
    return nullptr;
  GVariant *value = g_variant_get_variant (boxed);
  g_variant_unref (boxed);
  return value;
}

/* Converts @value, which has T's type, and drops it. */
template <class T>
Result<T>
take_value (GVariant *value)
{
  Result<T> result (Traits<T>::get (value));
  g_variant_unref (value);
  return result;
}

/* A Variant as the whole reply or property value stands for any value:
 * @value (taken) itself, or the content of a 'v', as Traits<Variant> reads
 * one. */
inline Variant
any_value (GVariant *value) noexcept
{
  if (!g_variant_is_of_type (value, G_VARIANT_TYPE_VARIANT))
    return Variant::adopt (value);
  GVariant *content = g_variant_get_variant (value);
  g_variant_unref (value);
  return Variant::adopt (content);
}

/* The reply of a call of @method as a Result<R>: R = void ignores the
 * reply, a std::tuple<T...> stands for several out arguments, Variant for
 * one of any type, anything else for one of that type. Takes @reply and
 * @error. */
template <class R>
Result<R>
reply_result (GVariant *reply, GError *error, const char *method)
{
  Error failed;
  if constexpr (std::is_void_v<R>)
    {
      reply_value (reply, error, nullptr, false, failed, method);
      if (failed)
        return failed;
      return {};
    }
  else if constexpr (std::is_same_v<R, Variant>)
    {
      GVariant *value = reply_value (reply, error, "(*)", false, failed, method);
      if (value == nullptr)
        return failed;
      return any_value (value);
    }
  else
    {
      GVariant *value =
          reply_value (reply, error, reply_forms<R>::sig::str, is_tuple<R>::value, failed, method);
      if (value == nullptr)
        return failed;
      return take_value<R> (value);
    }
}

/* The value of @property as a Result<T>, from the reply of Get; as for
 * reply_result(), a Variant takes a value of any type. Takes @reply and
 * @error. */
template <class T>
Result<T>
property_result (GVariant *reply, GError *error, const char *property)
{
  Error failed;
  GVariant *value = property_value (reply, error, failed, property);
  if (value == nullptr)
    return failed;
  if constexpr (std::is_same_v<T, Variant>)
    return any_value (value);
  else
    {
      if (!g_variant_is_of_type (value, G_VARIANT_TYPE (Traits<T>::sig::str)))
        {
          failed = Error::format (G_IO_ERROR, G_IO_ERROR_INVALID_DATA,
                                  "Property %s has type %s, not %s", property,
                                  g_variant_get_type_string (value), Traits<T>::sig::str);
          g_variant_unref (value);
          return failed;
        }
      return take_value<T> (value);
    }
}

template <class... R> struct ret {
  using type = std::tuple<R...>;
};
template <class R> struct ret<R> {
  using type = R;
};
template <> struct ret<> {
  using type = void;
};

/* Does a call with arguments A and reply R pass descriptors? */
template <class R> constexpr bool
reply_has_handle ()
{
  if constexpr (std::is_void_v<R>)
    return false;
  else
    return has_handle<typename reply_forms<R>::sig>::value;
}
template <class R, class... A> inline constexpr bool passes_fds =
    reply_has_handle<R> () || (has_handle<typename Traits<arg_t<A>>::sig>::value || ...);

template <class R> constexpr bool
reply_type_ok ()
{
  if constexpr (std::is_void_v<R>)
    return true;
  else
    return owned_value_ok<R> ();
}

}  // namespace detail
/// @endcond

/** @brief A started asynchronous call, for DbusPlugin::cancel(). */
struct CallHandle {
  guint64 serial = 0; ///< the call's number within its plugin
};

class DbusCore;

/// @cond HALVIX_INTERNAL
namespace detail {

struct CallNode {
  CallNode     *prev = nullptr;
  CallNode     *next = nullptr;
  DbusCore     *owner = nullptr;      /* null: detached, the handler never runs */
  HalvixPluginDbus *plugin = nullptr; /* for the C call's finish, which only compares it */
  GCancellable *cancellable = nullptr;
  guint64       serial = 0;
  bool          on_proxy = true;      /* else a call on the bus connection */
  bool          any_interface = false; /* halvix_plugin_dbus_call_interface_async() */
  bool          vanished = false;     /* report Cancelled, whatever GIO says */
  gchar        *method = nullptr;     /* the method's name, for the reply's errors */
  GUnixFDList  *fds = nullptr;        /* the reply's descriptors, if any came */
  void (*finish) (CallNode *node, GVariant *reply, GError *error) = nullptr;
  virtual ~CallNode ()
  {
    g_clear_object (&cancellable);
    g_clear_object (&fds);
    g_free (method);
  }
};

template <class R, class F> struct TypedCall final : CallNode {
  explicit TypedCall (F &&f) : handler (std::move (f)) {}
  F handler;
};

}  // namespace detail
/// @endcond

}  // namespace HALVIX_HPP_NAMESPACE
}  // namespace halvix

#endif /* HALVIX_HPP_CXX17 */

#endif /* HALVIX_HPP_CALLS */
