/* libhalvix — the C++ API for plugin authors: header-only, over halvix.h.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

/**
 * @file halvix.hpp
 * @brief Header-only C++17 layer over the C ABI of halvix.h.
 *
 * RAII owners of the C records (halvix::Plugin, halvix::DbusPlugin), slots
 * as lambdas stored without allocation, typed event dispatch on
 * stack-allocated value lists, several typed signal routes per plugin,
 * typed property-change routes, typed blocking and asynchronous calls,
 * errors as values (halvix::Error, halvix::Result) and GVariant
 * conversions for the common D-Bus types.
 *
 * The layer adds no symbol to libhalvix and uses nothing from it that
 * halvix.h does not declare. It throws nothing, needs no RTTI, starts no
 * thread and opens no bus connection of its own. Everything is inline, in
 * a namespace versioned by the header's major and minor version
 * (halvix::v0_1 for 0.1), so that two plugins built against different
 * versions of this header can share one host process; build plugins with
 * -fvisibility=hidden all the same.
 *
 * Threads and main contexts are those of halvix.h: every handler runs in
 * the plugin's main context, the thread-default main context of the
 * thread that made the first watch(). Calls made from any other main
 * context are refused.
 *
 * Exceptions: every function that C calls is noexcept. In a build with
 * exceptions an exception escaping a handler is caught, reported once
 * with a critical in the "halvix" log domain and dropped; the plugin keeps
 * working. Do not destroy a plugin from inside one of its own handlers.
 */
#ifndef HALVIX_HPP
#define HALVIX_HPP

/* One header per concept under halvix/, each usable on its own; this one
 * is the layer entire. */
#include <halvix/config.hpp>
#include <halvix/result.hpp>
#include <halvix/values.hpp>
#include <halvix/traits.hpp>
#include <halvix/variant.hpp>
#include <halvix/fds.hpp>
#include <halvix/events.hpp>
#include <halvix/handlers.hpp>
#include <halvix/routes.hpp>
#include <halvix/routing.hpp>
#include <halvix/calls.hpp>
#include <halvix/plugin.hpp>
#include <halvix/dbus.hpp>
#include <halvix/failures.hpp>
#include <halvix/objects.hpp>

#endif /* HALVIX_HPP */
