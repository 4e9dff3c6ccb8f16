/* libhalvix — Unix file descriptors in the C++ layer.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

/**
 * @file halvix/fds.hpp
 * @brief halvix::UnixFd, an owned Unix file descriptor ('h'), and its
 * conversion.
 *
 * One part of the C++ layer, usable alone; <halvix.hpp> includes them all.
 */
#ifndef HALVIX_HPP_FDS
#define HALVIX_HPP_FDS

#include <halvix/traits.hpp>

#include <gio/gunixfdlist.h>

#include <fcntl.h>
#include <unistd.h>

#if HALVIX_HPP_CXX17 /* else config.hpp's one error says why */
namespace halvix {
inline namespace HALVIX_HPP_NAMESPACE {

/**
 * @brief An owned Unix file descriptor ('h' as a D-Bus type): closed by
 * its destructor, moved but never copied.
 *
 * As a call argument (call_sync, call_async) it sends a duplicate and
 * stays the caller's. In a reply, as a parameter of a signal route, and
 * inside their containers and tuples, it owns a duplicate of the
 * descriptor that came with the message; the library closes the
 * message's own once the reply or the signal has been handled. Where no
 * descriptor came with the value (a Variant read with as<UnixFd>() after
 * the call, a property, a reply read as a Variant) it is empty; made
 * outside a call (Variant::of()), it has no D-Bus value.
 */
class UnixFd {
 public:
  /** An empty descriptor. */
  UnixFd () noexcept = default;
  /** Takes ownership of @p fd.
   * @param fd an open descriptor, or a negative value for none */
  explicit UnixFd (int fd) noexcept : fd_ (fd < 0 ? -1 : fd) {}
  /** A duplicate of @p fd (close-on-exec), which stays the caller's.
   * @param fd an open descriptor
   * @return the owner of the duplicate; empty when @p fd is not open or
   *   cannot be duplicated (errno says why) */
  static UnixFd duplicate (int fd) noexcept
  {
    return UnixFd (fd >= 0 ? fcntl (fd, F_DUPFD_CLOEXEC, 3) : -1);
  }
  ~UnixFd () { reset (); }
  UnixFd (const UnixFd &) = delete; // halvix: a UnixFd owns its descriptor: move it, or duplicate() its get()
  UnixFd &operator= (const UnixFd &) = delete; // halvix: a UnixFd owns its descriptor: move it
  /** Takes the descriptor of @p other, which is left empty.
   * @param other the owner to move from */
  UnixFd (UnixFd &&other) noexcept : fd_ (std::exchange (other.fd_, -1)) {}
  /** Closes the descriptor held and takes that of @p other.
   * @param other the owner to move from
   * @return this owner */
  UnixFd &operator= (UnixFd &&other) noexcept
  {
    if (this != &other)
      reset (other.release ());
    return *this;
  }

  /** @return true when a descriptor is held */
  explicit operator bool () const noexcept { return fd_ >= 0; }
  /** @return the descriptor, still owned; -1 when empty */
  int get () const noexcept { return fd_; }
  /** Gives the descriptor up without closing it.
   * @return the descriptor, now the caller's; -1 when empty */
  int release () noexcept { return std::exchange (fd_, -1); }
  /** Closes the descriptor held, if any, and takes @p fd.
   * @param fd a descriptor to own, or a negative value for none */
  void reset (int fd = -1) noexcept
  {
    const int old = std::exchange (fd_, fd < 0 ? -1 : fd);
    if (old >= 0)
      close (old);
  }

 private:
  int fd_ = -1;
};

/// @cond HALVIX_INTERNAL
namespace detail {

/* The descriptor lists of the message being made or read on this thread:
 * a handle is an index into the list that travels with its message, which
 * Traits<UnixFd> reaches through these. */
struct FdLists {
  GUnixFDList *sending = nullptr;
  GUnixFDList *received = nullptr;
};

inline FdLists &
fd_lists () noexcept
{
  static thread_local FdLists lists;
  return lists;
}

/* A new list that the arguments made in its lifetime go to. */
class FdsSending {
 public:
  FdsSending () noexcept
      : list_ (g_unix_fd_list_new ()), previous_ (std::exchange (fd_lists ().sending, list_))
  {
  }
  ~FdsSending ()
  {
    fd_lists ().sending = previous_;
    g_object_unref (list_);
  }
  FdsSending (const FdsSending &) = delete;
  FdsSending &operator= (const FdsSending &) = delete;
  GUnixFDList *list () const noexcept { return list_; }

 private:
  GUnixFDList *list_;
  GUnixFDList *previous_;
};

/* The descriptors of a reply or signal (@list, taken, nullable) for the
 * values read in its lifetime; closed at its end. */
class FdsReceived {
 public:
  explicit FdsReceived (GUnixFDList *list) noexcept
      : list_ (list), previous_ (std::exchange (fd_lists ().received, list))
  {
  }
  ~FdsReceived ()
  {
    fd_lists ().received = previous_;
    if (list_ != nullptr)
      g_object_unref (list_);
  }
  FdsReceived (const FdsReceived &) = delete;
  FdsReceived &operator= (const FdsReceived &) = delete;

 private:
  GUnixFDList *list_;
  GUnixFDList *previous_;
};

inline UnixFd
received_fd (gint32 handle) noexcept
{
  GUnixFDList *list = fd_lists ().received;
  if (list == nullptr || handle < 0 || handle >= g_unix_fd_list_get_length (list))
    return {};
  return UnixFd (g_unix_fd_list_get (list, handle, nullptr));
}

inline GVariant *
sending_fd (int fd) noexcept
{
  GUnixFDList *list = fd_lists ().sending;
  if (list == nullptr || fd < 0)
    return nullptr;
  const gint index = g_unix_fd_list_append (list, fd, nullptr); /* a duplicate */
  return index >= 0 ? g_variant_new_handle (index) : nullptr;
}

/* Does a signature hold an 'h'? */
template <class S> struct has_handle;
template <char... C> struct has_handle<Chars<C...>> : std::bool_constant<((C == 'h') || ...)> {};

}  // namespace detail

template <> struct Traits<UnixFd> : detail::BasicTraits<'h', gint32> {
  static UnixFd take (slot &handle) noexcept { return detail::received_fd (handle); }
  static GVariant *make (const UnixFd &fd) noexcept { return detail::sending_fd (fd.get ()); }
  static UnixFd get (GVariant *v) noexcept { return detail::received_fd (g_variant_get_handle (v)); }
};
/// @endcond

}  // namespace HALVIX_HPP_NAMESPACE
}  // namespace halvix

#endif /* HALVIX_HPP_CXX17 */

#endif /* HALVIX_HPP_FDS */
