// StoreFuzzing.h — what the store fuzz targets share: handing bytes over as a
// store image from outside, as a sealed memfd.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "VXStore/VXStore.h"

// The store the bytes hold, mapped from a sealed memfd, or null with the
// status (both are set).
inline kr::Ref<VXStoreRef> openStoreBytes(const uint8_t* data, size_t size, OSStatus* status) {
  *status = -1;
  int fd = memfd_create("fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return {};
  size_t done = 0;
  while (done < size) {
    ssize_t w = write(fd, data + done, size - done);
    if (w <= 0) break;
    done += size_t(w);
  }
  fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW);
  kr::Ref<VXStoreRef> store = kr::adopt(_VXStoreCreateWithDWQRepresentation(fd, status));
  close(fd);
  return store;
}
