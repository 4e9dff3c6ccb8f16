/* Private to libhalvix: export macro, host calls and small owners.
 *
 * SPDX-License-Identifier: LGPL-2.1-or-later
 */
#pragma once

#include <halvix.h>

#include <cstddef>
#include <memory>

/* Everything is hidden (-fvisibility=hidden); the version script is the one
 * list of what libhalvix exports, and this macro marks its definitions. */
#define HALVIX_EXPORT extern "C" __attribute__ ((visibility ("default")))

/* The calls into the host event framework, as the library uses them. They
 * resolve at load time against the host's library (or its stand-in). */
extern "C" {
int   event_producer_register_list (void *producer, void *decl_arg1, void *decl_arg2);
int   event_producer_undeclare     (void *producer, int handle);
void *event_producer_prepare_event (void *producer, int handle);
int   event_set_value              (void *event, void *first, void *second);
int   event_producer_send_event    (void *producer, void *event, GError **error);
void  event_free                   (void *event);
}

namespace halvix {

/* Owner of a GError that the library itself creates and drops. */
struct ErrorDeleter {
  void operator() (GError *error) const noexcept { g_error_free (error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

/* Hands the owner's slot to a GError ** out-parameter. */
class ErrorOut {
 public:
  explicit ErrorOut (ErrorPtr &owner) noexcept : owner_ (owner) {}
  ~ErrorOut () { owner_.reset (raw_); }
  ErrorOut (const ErrorOut &) = delete;
  ErrorOut &operator= (const ErrorOut &) = delete;
  operator GError ** () noexcept { return &raw_; }

 private:
  ErrorPtr &owner_;
  GError   *raw_ = nullptr;
};

/* Owner of a GList's spine; the element data stay someone else's. */
struct ListDeleter {
  void operator() (GList *list) const noexcept { g_list_free (list); }
};
using ListPtr = std::unique_ptr<GList, ListDeleter>;

}  // namespace halvix

/* The ABI that plugins compiled elsewhere rely on. */
static_assert (sizeof (HalvixPlugin) == 6 * sizeof (gpointer));
static_assert (offsetof (HalvixPlugin, producer) == 0 * sizeof (gpointer));
static_assert (offsetof (HalvixPlugin, events) == 1 * sizeof (gpointer));
static_assert (offsetof (HalvixPlugin, declare_event) == 2 * sizeof (gpointer));
static_assert (offsetof (HalvixPlugin, undeclare_event) == 3 * sizeof (gpointer));
static_assert (offsetof (HalvixPlugin, dispatch_event) == 4 * sizeof (gpointer));
static_assert (offsetof (HalvixPlugin, dispatch_event_list) == 5 * sizeof (gpointer));
static_assert (offsetof (HalvixPluginDbus, parent) == 0);
static_assert (offsetof (HalvixPluginDbus, bus_name) == sizeof (HalvixPlugin));
static_assert (offsetof (HalvixPluginDbus, user_data) + sizeof (gpointer) == sizeof (HalvixPluginDbus));
