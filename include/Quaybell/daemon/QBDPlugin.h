// QBDPlugin.h — what a daemon plug-in is: a bundle "<Name>.qbdplugin" whose
// executable is a shared object exporting one factory, QBDPluginCreate,
// which makes the plug-in's object (its principal class). A host of daemon
// plug-ins (QBDPluginManager) starts each object once and hands out the
// endpoint of its own listener to clients that name the plug-in's bundle
// identifier.
//
// A shared object without the factory, or whose factory makes nothing, is
// not a plug-in and is skipped. The object is the plug-in's until the host
// ends; it is never unloaded.
#pragma once

#include "Kelvane/KRBase.h"
#include "OstrabaseIPC/RZDWQListenerEndpoint.h"

class QBDPluginProtocol {
 public:
  virtual ~QBDPluginProtocol() = default;
  // Called once, when the host starts its plug-ins.
  virtual void start() = 0;
  // The endpoint of the plug-in's own listener; null before it listens.
  virtual kr::Ref<const RZDWQListenerEndpoint> DWQListenerEndpoint() = 0;
};

// The factory's name, and its type: a new object owned by the host, or null.
#define QB_DPLUGIN_FACTORY "QBDPluginCreate"
using QBDPluginFactory = QBDPluginProtocol* (*)();
