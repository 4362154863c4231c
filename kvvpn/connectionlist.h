// The commands of the main dialog that change the list of secure connections or move the policy
// store to and from files: the connection wizard and new, edit and delete through it, the export
// and import of the secure connections (and the full forms of both), and the update of every
// connection to a new default configuration. They run on the GUI thread; the main dialog hands
// in what they need of it.
#pragma once

#include <functional>

#include "mfc/afxwin.h"
#include "q2vpnclient/policyguidata.h"

class PolicyManager;

namespace listcommands {

inline constexpr const WCHAR* kCaption = u"Kestrova VPN";
inline constexpr const WCHAR* kFileFilter = u"XML Files (*.xml)|*.xml||";
inline constexpr const WCHAR* kFileExtension = u".xml";
inline constexpr const WCHAR* kExportFileName = u"PolicyStoreEx.xml";
inline constexpr const WCHAR* kImportFileName = u"PolicyStoreIm.xml";
// Where the connections go when an update of the default configuration can give them back to
// the store neither way; beside the program, without credentials.
inline constexpr const char* kUpdateFallbackFileName = "PolicyStoreTemp.xml";

// The main dialog as the commands see it: the owner of their message boxes, file dialogs and
// wizard pages, its connection list ("New Connection..." at index 0, then the names), the policy
// manager, and its own rebuild of the list and update of the buttons for the selection.
struct ConnectionListView {
  CWnd& owner;
  CListBox& list;
  PolicyManager& manager;
  std::function<void()> fillConnectionList;
  std::function<void()> onSelChange;
};

// The wizard over the record, from the Connection Details page; true when it finished. A name
// that the list holds (case ignored) at another index than the selection's is refused and the
// page opens again; the page then stores nothing.
bool RunConnectionWizard(const ConnectionListView& view, PolicyGuiData& data);
// A double click on the list: a new connection on "New Connection...", else an edit.
void OnDoubleClick(const ConnectionListView& view);
void EditConnection(const ConnectionListView& view);
void DeleteConnection(const ConnectionListView& view);
// The secure connections to a file without credentials; `full` runs the full export instead.
void ExportConnections(const ConnectionListView& view, bool full);
// The secure connections from a file; `full` reads it as an object file.
void ImportConnections(const ConnectionListView& view, bool full);
// Every connection written again on top of the default configuration of "VPNClientDefault.xml"
// beside the program. The file is read and checked whole before anything changes; the
// connections are held in memory meanwhile and given back to the store when a later step fails.
void UpdateDefaultConfiguration(const ConnectionListView& view);

}  // namespace listcommands
