// The typed face of the policy store's containers: one container per kind of policy object, so
// callers insert and receive objects of their class without casts. The untyped calls of
// C_NamedObjectContainer (the type dispatch and the RPC server use them) reach the same base.
#pragma once

#include "q2ike/database/namedobjectcontainerbase.h"
#include "q2ike/util/namedobjectcontainer.h"

template <class T>
class TNamedObjectContainer : public C_NamedObjectContainer {
 public:
  TNamedObjectContainer(StatusCode& status, const TRefPointer<C_SecureStore>& secureStore,
                        C_NamedObjectContainerOwner* owner, E_NamedObjectType type)
      : m_base(status, secureStore, owner, type) {}

  // Typed calls. The container keeps a reference of its own; the caller's is untouched.
  StatusCode Insert(StatusCode& status, const TRefPointer<T>& rpObject) {
    m_base.Insert(status, rpObject.Get());
    return status;
  }
  // On failure the result is empty, its old object released.
  StatusCode Find(StatusCode& status, TRefPointer<T>& rpResult, const TConstString& name) {
    TRefPointer<C_NamedObject> rpFound;
    m_base.Find(status, rpFound, name);
    rpResult = static_cast<T*>(rpFound.Get());
    return status;
  }
  StatusCode Next(StatusCode& status, TRefPointer<T>& rpResult, const T* previous) {
    TRefPointer<C_NamedObject> rpFound;
    m_base.Next(status, rpFound, previous);
    rpResult = static_cast<T*>(rpFound.Get());
    return status;
  }
  StatusCode Erase(StatusCode& status, const TConstString& name) {
    m_base.Erase(status, name);
    return status;
  }
  StatusCode Clear(StatusCode& status) {
    m_base.Clear(status);
    return status;
  }
  // Also through the store's read-only accessor.
  StatusCode GetStatistics(StatusCode& status, NamedObjectContainerStatistics& record) const {
    m_base.GetStatistics(status, record);
    return status;
  }

  // The untyped calls. An object of another kind is refused (-12): the typed calls hand out what
  // the container holds as T.
  StatusCode Insert(const TRefPointer<C_NamedObject>& rpObject) override {
    StatusCode status = MSUCCESS;
    if (!rpObject || rpObject->Type() != m_base.Type()) return MERR_INVALID_ARGUMENT;
    m_base.Insert(status, rpObject.Get());
    return status;
  }
  StatusCode Erase(const TConstString& name) override {
    StatusCode status = MSUCCESS;
    return Erase(status, name);
  }
  StatusCode Clear() override {
    StatusCode status = MSUCCESS;
    return Clear(status);
  }
  StatusCode Find(TRefPointer<C_NamedObject>& rpResult, const TConstString& name) override {
    StatusCode status = MSUCCESS;
    m_base.Find(status, rpResult, name);
    return status;
  }
  StatusCode Next(TRefPointer<C_NamedObject>& rpResult, const C_NamedObject* current) override {
    StatusCode status = MSUCCESS;
    m_base.Next(status, rpResult, current);
    return status;
  }
  StatusCode GetStatistics(NamedObjectContainerStatistics& record) override {
    StatusCode status = MSUCCESS;
    return GetStatistics(status, record);
  }

  C_NamedObjectContainerBase& Base() { return m_base; }

 private:
  C_NamedObjectContainerBase m_base;
};
