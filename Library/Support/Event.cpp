/*
 * Creates events signalled through the ready-to-boot group, supplying a do-nothing callback where
 * the caller has none.
 */
#include "Support.h"

namespace {
const EFI_GUID mReadyToBootGroup = EFI_EVENT_GROUP_READY_TO_BOOT_VALUE;
}

VOID EFIAPI EmptyEventNotify(IN EFI_EVENT Event, IN VOID *Context) {
  (void)Event;
  (void)Context;
}

EFI_STATUS CreateReadyToBootNotify(IN EFI_TPL NotifyTpl,
                                   IN EFI_EVENT_NOTIFY NotifyFunction OPTIONAL,
                                   IN VOID *NotifyContext OPTIONAL, OUT EFI_EVENT *Event) {
  // CreateEventEx rejects a null notify function for EVT_NOTIFY_SIGNAL, so EmptyEventNotify takes
  // its place.
  return gBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, NotifyTpl,
                                      NotifyFunction != nullptr ? NotifyFunction
                                                                : EmptyEventNotify,
                                      NotifyContext, &mReadyToBootGroup, Event);
}
