/* libhalvix — D-Bus value types of the C++ layer.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

/**
 * @file halvix/values.hpp
 * @brief The D-Bus value types of the layer that GLib has no C++ type
 * for: object paths, signatures, borrowed bytes and string arrays.
 *
 * One part of the C++ layer, usable alone; <halvix.hpp> includes them all.
 */
#ifndef HALVIX_HPP_VALUES
#define HALVIX_HPP_VALUES

#include <halvix/config.hpp>

#if HALVIX_HPP_CXX17 /* else config.hpp's one error says why */
namespace halvix {
inline namespace HALVIX_HPP_NAMESPACE {

/* ---- D-Bus values ------------------------------------------------------- */

/** @brief An object path, owned ('o'). */
struct ObjectPath {
  std::string value; ///< the path
  /** @return the path as a C string */
  const char *c_str () const noexcept { return value.c_str (); }
  /** @param other another path @return true when both are equal */
  bool operator== (const ObjectPath &other) const { return value == other.value; }
  /** @param other another path @return true when they differ */
  bool operator!= (const ObjectPath &other) const { return value != other.value; }
  /** @param other another path @return true when this one sorts first */
  bool operator< (const ObjectPath &other) const { return value < other.value; }
};
/** @brief A type signature, owned ('g'). */
struct Signature {
  std::string value; ///< the signature
  /** @return the signature as a C string */
  const char *c_str () const noexcept { return value.c_str (); }
  /** @param other another signature @return true when both are equal */
  bool operator== (const Signature &other) const { return value == other.value; }
  /** @param other another signature @return true when they differ */
  bool operator!= (const Signature &other) const { return value != other.value; }
  /** @param other another signature @return true when this one sorts first */
  bool operator< (const Signature &other) const { return value < other.value; }
};
/** @brief An object path borrowed for a handler's call ('o'). */
struct ObjectPathView {
  const char *value; ///< the path, borrowed
  /** @return the path, NUL-terminated, borrowed as value is */
  const char *c_str () const noexcept { return value; }
};
/** @brief A signature borrowed for a handler's call ('g'). */
struct SignatureView {
  const char *value; ///< the signature, borrowed
  /** @return the signature, NUL-terminated, borrowed as value is */
  const char *c_str () const noexcept { return value; }
};

/** @brief A byte array borrowed for a handler's call ('ay'). */
struct Bytes {
  const std::uint8_t *data = nullptr; ///< the first byte, borrowed
  std::size_t         size = 0;       ///< the number of bytes
  /** @return the first byte */
  const std::uint8_t *begin () const noexcept { return data; }
  /** @return one past the last byte */
  const std::uint8_t *end () const noexcept { return data + size; }
};

/** @brief A string array borrowed for a handler's call ('as'). */
class StrvView {
 public:
  /** An empty array. */
  StrvView () noexcept = default;
  /** A view of @p size strings.
   * @param strv the strings, borrowed
   * @param size their number */
  explicit StrvView (const gchar *const *strv, std::size_t size) noexcept
      : strv_ (strv), size_ (size)
  {
  }
  /** @return the number of strings */
  std::size_t size () const noexcept { return size_; }
  /** @return true when there is none */
  bool empty () const noexcept { return size_ == 0; }
  /** @param i an index below size() @return the string at @p i */
  const char *operator[] (std::size_t i) const noexcept { return strv_[i]; }
  /** @return the first string */
  const char *const *begin () const noexcept { return strv_; }
  /** @return one past the last string */
  const char *const *end () const noexcept { return strv_ + size_; }

 private:
  const gchar *const *strv_ = nullptr;
  std::size_t         size_ = 0;
};

}  // namespace HALVIX_HPP_NAMESPACE
}  // namespace halvix

#endif /* HALVIX_HPP_CXX17 */

#endif /* HALVIX_HPP_VALUES */
