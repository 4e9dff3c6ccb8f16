/* The sd-bus client the D-Bus benchmarks compare the library with: what a
 * plugin author could write on sd-bus instead.
 *
 * It follows kObjectRoot/0 .. kObjectRoot/(n_ids-1) under ids 0..n-1 on a
 * connection of its own, driven by the default GLib main context, so that
 * the benchmarks wait on it as on the other clients. It tracks the
 * watched name with one NameOwnerChanged match and a GetNameOwner; when
 * the name gains an owner it adds one match per path (the path's
 * interface, from that owner) without waiting for each answer, and is up
 * once the bus has answered every AddMatch. It counts the Ticks of each id.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#pragma once

#include "bench-plugins.h"

#include <systemd/sd-bus.h>

#include <string>
#include <vector>

namespace bench {

class SdbusClient : public ClientState {
 public:
  explicit SdbusClient (guint32 n_ids);
  ~SdbusClient ();
  SdbusClient (const SdbusClient &) = delete;
  SdbusClient &operator= (const SdbusClient &) = delete;

  /* Path matches the bus accepted, and refused. */
  guint n_matches () const { return installed_ - refused_; }
  guint n_refused () const { return refused_; }

  /* One round trip to the bus, then dispatches everything that came
   * before its answer: every signal the bus had routed here by then. */
  static void drain ();
  /* The client's connection, shared by every SdbusClient: opened on the
   * process's system bus on first use. */
  static sd_bus *bus ();

 private:
  struct Record {
    SdbusClient *client;
    int          id;
    std::string  path;
    sd_bus_slot *slot;
  };

  static int on_owner_changed (sd_bus_message *message, void *user_data, sd_bus_error *);
  static int on_installed (sd_bus_message *message, void *user_data, sd_bus_error *);
  static int on_signal (sd_bus_message *message, void *user_data, sd_bus_error *);
  void appeared (const char *owner);
  void vanished ();

  std::vector<Record> records_;
  sd_bus_slot        *name_slot_ = nullptr;
  guint               installed_ = 0;
  guint               refused_ = 0;
};

}  // namespace bench
