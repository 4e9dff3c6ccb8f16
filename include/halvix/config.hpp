/* libhalvix — the prelude of the C++ layer.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

/**
 * @file halvix/config.hpp
 * @brief The prelude of every part of the C++ layer: the C ABI, the
 * standard headers, the C++17 check and the versioned namespace.
 *
 * One part of the C++ layer, usable alone; <halvix.hpp> includes them all.
 */
#ifndef HALVIX_HPP_CONFIG
#define HALVIX_HPP_CONFIG

#include <halvix.h>

/* The one error before C++17: everything else of the layer is left out,
 * so that no cascade follows it. */
#if __cplusplus < 201703L
#error "halvix.hpp needs C++17 or later"
/// @cond HALVIX_INTERNAL
#define HALVIX_HPP_CXX17 0
/// @endcond
#else
/// @cond HALVIX_INTERNAL
#define HALVIX_HPP_CXX17 1
/// @endcond

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__has_include)
#if __has_include(<version>)
#include <version>
#endif
#endif
#if defined(__cpp_lib_expected)
#if __cpp_lib_expected >= 202202L
#include <expected>
#define HALVIX_HPP_HAS_EXPECTED 1
#endif
#endif

/// @cond HALVIX_INTERNAL
#define HALVIX_HPP_NS_JOIN2(major, minor) v##major##_##minor
#define HALVIX_HPP_NS_JOIN(major, minor) HALVIX_HPP_NS_JOIN2 (major, minor)
/// @endcond
/** The versioned inline namespace of this header: v<major>_<minor>. */
#define HALVIX_HPP_NAMESPACE HALVIX_HPP_NS_JOIN (HALVIX_MAJOR_VERSION, HALVIX_MINOR_VERSION)

#endif /* C++17 */

#endif /* HALVIX_HPP_CONFIG */
