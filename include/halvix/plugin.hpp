/* libhalvix — the plugin-core owner of the C++ layer.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */

/**
 * @file halvix/plugin.hpp
 * @brief halvix::Plugin, the owner of a plugin-core record.
 *
 * One part of the C++ layer, usable alone; <halvix.hpp> includes them all.
 */
#ifndef HALVIX_HPP_PLUGIN
#define HALVIX_HPP_PLUGIN

#include <halvix/events.hpp>

#if HALVIX_HPP_CXX17 /* else config.hpp's one error says why */
namespace halvix {
inline namespace HALVIX_HPP_NAMESPACE {

/* ---- The plugin-core owner ------------------------------------------------- */

/**
 * @brief Owns a HalvixPlugin: init in the constructor, deinit in the
 * destructor (which withdraws every declared event).
 *
 * Neither copyable nor movable. c() hands out the record for anything the
 * layer does not cover.
 */
class Plugin : public EventOps<Plugin> {
 public:
  /** halvix_plugin_init().
   * @param producer_ref where the host keeps its producer handle */
  explicit Plugin (gconstpointer producer_ref) noexcept { halvix_plugin_init (&record_, producer_ref); }
  ~Plugin () { halvix_plugin_deinit (&record_); }
  Plugin (const Plugin &) = delete; // halvix: a plugin is neither copyable nor movable: the C side keeps pointers into it
  Plugin (Plugin &&) = delete; // halvix: a plugin is neither copyable nor movable: the C side keeps pointers into it
  Plugin &operator= (const Plugin &) = delete; // halvix: a plugin is neither copyable nor movable
  Plugin &operator= (Plugin &&) = delete; // halvix: a plugin is neither copyable nor movable

  /** @return the C record */
  HalvixPlugin *c () noexcept { return &record_; }
  /** @return the C record */
  HalvixPlugin *core () noexcept { return &record_; }

 private:
  HalvixPlugin record_{};
};

}  // namespace HALVIX_HPP_NAMESPACE
}  // namespace halvix

#endif /* HALVIX_HPP_CXX17 */

#endif /* HALVIX_HPP_PLUGIN */
