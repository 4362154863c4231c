// The administrator log-on's way to the policy store: opens the real store object (the log-on
// itself only knows the factory interface, so its tests can put a fake in its place).
#pragma once

#include "q2ike/database/policystore.h"
#include "q2ike/system/administratorlogon.h"

class C_PolicyStoreFactory : public q2ikesystem::PolicyStoreFactory {
 public:
  // The file layer is the platform's unless one is given.
  explicit C_PolicyStoreFactory(C_SecureStoreFileSystem* files = nullptr) : m_files(files) {}

  // C_PolicyStore::Create; the store handed out is the C_PolicyStore.
  StatusCode Create(const TConstString& name, const ByteArray& key, EventQueue* queue, int startClean, int& reason,
                    TRefPointer<RefCountedObject>& store) override;

 private:
  C_SecureStoreFileSystem* m_files;
};
