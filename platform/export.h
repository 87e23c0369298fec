// Symbol visibility for the platform library: everything is hidden unless marked, so the add-in and
// the host see only the services declared in these headers.
#pragma once
#define KV_PLATFORM_API __attribute__((visibility("default")))
