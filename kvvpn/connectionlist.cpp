/*
 * Carries out the commands of the connection list: new, edit, delete, export, import and the
 * update of the default configuration. Each gets a view that bundles the owner window, the list
 * box, the policy manager and callbacks. New and edit run the wizard, whose pages pass control by
 * setting a shared step number, and then only bring the list in line with what was stored. Entry 0
 * of the list stands for "new connection" and is not a stored one. Updating the defaults is the
 * delicate command, because it empties the store and has to put the connections back.
 */
#include "kvvpn/connectionlist.h"

#include <string>

#include "aygshell/aygshell.h"
#include "kvvpn/connectiondetailsdlg.h"
#include "kvvpn/dialoghelpers.h"
#include "kvvpn/tunneldlgs.h"
#include "mfc/afxdlgs.h"
#include "mlib/bytearraystream.h"
#include "mlib/debuglog.h"
#include "q2vpnclient/clientutil.h"
#include "q2vpnclient/policymanager/policymanager.h"

namespace listcommands {

namespace {

constexpr const WCHAR* kDefaultsOutOfDate =
    u"You must select \"Update Default Configuration\" from Tools menu before proceeding";
constexpr const WCHAR* kDuplicateName = u"A connection with same name already exists.  Please rename the connection.";
constexpr const WCHAR* kReEnterSecrets =
    u"Please note that in order to establish a tunnel with the imported secure connections, you need to re-enter the "
    u"shared secret or group password for each of them.";
constexpr const WCHAR* kReEnterSharedSecrets =
    u"Please note that in order to establish a tunnel with the imported secure connections, you need to re-enter the "
    u"shared secret for each of them.";
constexpr const WCHAR* kUpdateQuestion =
    u"This operation updates all existing secure connections. These connections and all new connections will use the "
    u"updated default configuration information.\nDo you want to continue?";
constexpr const WCHAR* kUpdateExportFailed = u"Failed to update the default configuration file.";
constexpr const WCHAR* kUpdateDefaultFailed = u"Failed to load the new default configuration file.";
constexpr const WCHAR* kUpdateImportFailed = u"Failed to import the policy store.";

int Box(const ConnectionListView& view, const WCHAR* text, UINT type = MB_OK) {
  return view.owner.MessageBox(text, kCaption, type | MB_SETFOREGROUND);
}

// The wait cursor for the life of the object, or until End.
class WaitCursor {
 public:
  // Setting the cursor returns the one in use before, which is kept for End.
  WaitCursor() : m_previous(SetCursor(LoadCursor(nullptr, IDC_WAIT))) {}
  ~WaitCursor() { End(); }
  WaitCursor(const WaitCursor&) = delete;
  WaitCursor& operator=(const WaitCursor&) = delete;

  // The cursor from before comes back now.
  void End() {
    // The flag lets End run twice without harm: a command may call it before a message box, and
    // the destructor calls it again.
    if (m_waiting) SetCursor(m_previous);
    m_waiting = false;
  }

 private:
  HCURSOR m_previous;
  bool m_waiting = true;
};

// New, edit and delete need the store's defaults to be current.
bool DefaultsOutOfDate(const ConnectionListView& view) {
  // True means that the user has already been told and the command has to stop.
  if (!view.manager.DefaultsNeedUpdate()) return false;
  DebugLogPrintf(0x20, 0, "Policy store defaults need to be updated");
  Box(view, kDefaultsOutOfDate);
  return true;
}

// Returns an owning string. Callers keep it in a named local, because a pointer from c_str() is
// valid only as long as that string lives.
std::string Narrow(const CString& text) { return text.ToMultiByte(); }

CString Quoted(const WCHAR* before, const CString& what, const WCHAR* after) {
  CString text(before);
  text += u" \"";
  text += what;
  text += u"\"";
  text += after;
  return text;
}

// The chosen path, or an empty text when the user cancelled.
CString ChooseFile(const ConnectionListView& view, bool open) {
  CFileDialog dialog(open ? TRUE : FALSE, kFileExtension, open ? kImportFileName : kExportFileName,
                     open ? OFN_HIDEREADONLY | OFN_FILEMUSTEXIST : OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, kFileFilter,
                     &view.owner);
  // Callers test for an empty path and leave without a message, since cancelling is not an error.
  if (dialog.DoModal() != IDOK) return CString();
  return dialog.GetPathName();
}

// The program's folder, its separator included.
std::string ProgramFolder(std::string& program) {
  char path[1024] = {};
  GetProgramPath(path, sizeof path);
  program = path;
  // Accepts both separators: "\Apps\vpn.exe" gives "\Apps\". Without a separator the folder is
  // empty, and the file names appended to it become relative.
  const std::size_t cut = program.find_last_of("\\/");
  return cut == std::string::npos ? std::string() : program.substr(0, cut + 1);
}

// After a failed update: the held connections back into the store (a stored one of the same
// name is overwritten without a question: it is the same connection); when that fails too, to
// the fallback file without their keys. Gives the message that tells the user which.
CString GiveBack(const ConnectionListView& view, const ByteArray& held, const std::string& fallback, const WCHAR* failure) {
  DebugLogPrintf(0x40, 0, "OnMenuitemUpdateDefaultConfig() - Restoring the secure connections");
  StatusCode status = MSUCCESS;
  // The import from memory is tried first because it keeps the secrets; the file written below
  // does not, so it is only the second choice.
  if (view.manager.ImportSecureConnectionsText(status, held, false) >= 0) {
    DebugLogPrintf(0x40, 0, "OnMenuitemUpdateDefaultConfig() - Secure connections restored");
    return CString(failure);
  }
  DebugLogPrintf(0x20, 0,
                 "OnMenuitemUpdateDefaultConfig() - Failed to restore the secure connections (%d), saving them "
                 "without credentials to %s",
                 static_cast<int>(status), fallback.c_str());
  CString text(failure);
  if (ExportSecureConnectionsWithoutCredentials(held, fallback.c_str()) >= 0) {
    text += u"\nThe secure connections could not be restored. They were saved without their shared secrets and group "
            u"passwords to \"";
    text += CString(fallback.c_str());
    text += u"\". Import them from there with \"Import Secure Connections\" and enter the shared secret or group "
            u"password of each again.";
  } else {
    DebugLogPrintf(0x20, 0, "OnMenuitemUpdateDefaultConfig() - Failed to save the secure connections to %s",
                   fallback.c_str());
    text += u"\nThe secure connections could neither be restored nor saved to a file.";
  }
  return text;
}

}  // namespace

bool RunConnectionWizard(const ConnectionListView& view, PolicyGuiData& data) {
  // Pages get this variable by reference and set it before they close; the loop then runs whatever
  // step it names. A page that leaves 1 is opened again on the same record.
  int step = 1;
  // Read once, before a page opens: the edited entry's index, or 0 for a new connection.
  const int own = view.list.GetCurSel();
  const auto taken = [&view, own](const PolicyGuiData& record) {
    // Editing entry 3 under its old name finds 3 and is allowed; renaming it to the name of entry
    // 5 finds 5 and is refused. A new connection has index 0 as its own, so any stored name that
    // is found differs from it.
    const int found = view.list.FindStringExact(-1, TStringToCString(record.GetConnectionName()));
    // The first entry, "New Connection...", counts as taken for a new connection as well: a
    // connection of that name could never be edited.
    return found != LB_ERR && (found != own || found == 0);
  };
  for (;;) {
    switch (step) {
      case 1: {
        CConnectionDetailsDlg page(data, view.manager, step, &view.owner);
        page.SetNameTakenCheck(taken);
        // A page that cannot be run ends the wizard as a cancel would.
        if (page.DoModal() == -1) step = 0;
        // The page has made the same test but reports it only as step 1, without a message, so it
        // is repeated here to tell the user. After a cancel it is skipped, so that leaving with a
        // taken name stays possible.
        if (step != 0 && taken(data)) {
          Box(view, kDuplicateName);
          step = 1;
        }
        break;
      }
      case 2: {
        CVirtualAdapterSetupDlg page(data, view.manager, step, &view.owner);
        if (page.DoModal() == -1) step = 0;
        break;
      }
      case 3: {
        CSecureRoutingSetupDlg page(data, view.manager, step, &view.owner);
        if (page.DoModal() == -1) step = 0;
        break;
      }
      case 4:
        SHSipPreference(&view.owner, SIP_DOWN);
        return true;
      default:  // 0, and any step no page gives
        SHSipPreference(&view.owner, SIP_DOWN);
        return false;
    }
  }
}

void OnDoubleClick(const ConnectionListView& view) {
  // No selection, a negative index, also goes to EditConnection, which asks the user to select
  // something.
  if (view.list.GetCurSel() != 0) {
    EditConnection(view);
    return;
  }
  if (DefaultsOutOfDate(view)) return;
  PolicyGuiData data(TStringRef(""));  // made without a name: a new connection
  // When the wizard returns true the page has already stored the connection, so only the list
  // remains to be changed.
  if (!RunConnectionWizard(view, data)) return;
  WaitCursor wait;
  // At the end: the list's sort style would place an added string by its text.
  const int index = view.list.InsertString(view.list.GetCount(), TStringToCString(data.GetConnectionName()));
  // Selecting from code sends no selection notification, so the handler is called by hand
  // afterwards.
  view.list.SetCurSel(index);
  view.onSelChange();
}

void EditConnection(const ConnectionListView& view) {
  if (DefaultsOutOfDate(view)) return;
  const int index = view.list.GetCurSel();
  if (index < 0) {
    Box(view, u"Please select a connection entry and then press Edit");
    return;
  }
  CString name;
  view.list.GetText(index, name);
  const std::string narrow = Narrow(name);
  const TStringRef name8(narrow.c_str());
  // Only a warning: the wizard still opens so that the values can be looked at, with the main
  // fields disabled.
  if (view.manager.IsReadOnly(name8))
    Box(view, u"This is a read-only policy.  You will not be allowed to save changes to this policy");
  PolicyGuiData data(name8);
  StatusCode status = MSUCCESS;
  view.manager.ReadFromPolicyStore(status, data);
  if (!RunConnectionWizard(view, data)) return;
  WaitCursor wait;
  // The entry is replaced at its old position because the name may have changed. Deleting the
  // selected string drops the selection, so it is set again after the insertion.
  view.list.DeleteString(static_cast<UINT>(index));
  view.list.InsertString(index, TStringToCString(data.GetConnectionName()));
  view.list.SetCurSel(index);
}

void DeleteConnection(const ConnectionListView& view) {
  if (DefaultsOutOfDate(view)) return;
  const int index = view.list.GetCurSel();
  // The entry for new connections has no stored connection behind it, so it is turned away before
  // the question is asked.
  if (index == 0) {
    Box(view, u"This entry cannot be deleted");
    return;
  }
  if (index < 0) {
    Box(view, u"Please select a connection entry and then press Delete");
    return;
  }
  CString name;
  view.list.GetText(index, name);
  if (Box(view, Quoted(u"Are you sure you want to delete", name, u" ?"), MB_YESNO) != IDYES) return;
  WaitCursor wait;
  const std::string narrow = Narrow(name);
  StatusCode status = MSUCCESS;
  view.manager.DeleteConnection(status, TStringRef(narrow.c_str()));
  view.list.DeleteString(static_cast<UINT>(index));
  // The index is at least 1 here, so the entry above exists; deleting entry 1 selects entry 0.
  view.list.SetCurSel(index - 1);
  view.onSelChange();
}

void ExportConnections(const ConnectionListView& view, bool full) {
  const CString path = ChooseFile(view, false);
  if (path.IsEmpty()) return;
  StatusCode status = MSUCCESS;
  {
    // The inner block ends the wait cursor before a message box can appear.
    WaitCursor wait;
    const std::string narrow = Narrow(path);
    if (full)
      view.manager.ExportFull(status, narrow.c_str(), false);
    else
      view.manager.ExportSecureConnections(status, narrow.c_str(), false);
  }
  if (status < 0) Box(view, Quoted(u"Failed to export the policy store to file", path, u"."));
}

void ImportConnections(const ConnectionListView& view, bool full) {
  const CString path = ChooseFile(view, true);
  if (path.IsEmpty()) return;
  StatusCode status = MSUCCESS;
  {
    WaitCursor wait;
    const std::string narrow = Narrow(path);
    if (full)
      view.manager.ImportPolicyStoreXML(status, narrow.c_str());
    else
      view.manager.ImportSecureConnections(status, narrow.c_str());
  }
  if (status < 0) {
    Box(view, Quoted(u"Failed to import the policy store from file", path, u"."));
    return;
  }
  // The selection is remembered by position, not by name, and set again once the list has been
  // refilled from the store.
  const int selected = view.list.GetCurSel();
  view.fillConnectionList();
  view.list.SetCurSel(selected);
  view.onSelChange();
  Box(view, full ? kReEnterSharedSecrets : kReEnterSecrets);
}

// The order of steps protects the connections: check the new defaults, hold the connections in
// memory, and only then clear the store, load the defaults and import the connections. A failure
// before the clearing returns at once with the store untouched; a later one goes through GiveBack.
void UpdateDefaultConfiguration(const ConnectionListView& view) {
  DebugLogPrintf(0x40, 0, "OnMenuitemUpdateDefaultConfig() - Entering...");
  if (Box(view, kUpdateQuestion, MB_YESNO | MB_ICONWARNING) != IDYES) {
    DebugLogPrintf(0x40, 0, "OnMenuitemUpdateDefaultConfig() - Canceled the operation");
    return;
  }
  WaitCursor wait;
  // Ends the wait cursor first, so the user does not answer the message box under an hourglass.
  const auto fail = [&](const WCHAR* text) {
    wait.End();
    Box(view, text);
  };
  std::string program;
  const std::string folder = ProgramFolder(program);
  DebugLogPrintf(0x40, 0, "OnMenuitemUpdateDefaultConfig() - Module Name: %s", program.c_str());
  const std::string fallback = folder + kUpdateFallbackFileName;
  const std::string defaults = folder + kDefaultPolicyFileName;

  // The new defaults are read and checked whole before the store changes.
  DebugLogPrintf(0x40, 0, "OnMenuitemUpdateDefaultConfig() - Checking the default XML: %s", defaults.c_str());
  DynamicByteArray defaultText;
  StatusCode status = ReadPolicyFile(defaults.c_str(), defaultText);
  // Reading the file is not enough: a damaged text has to be found now, while the old defaults are
  // still in the store.
  if (status >= 0) status = CheckPolicyStoreXMLText(defaultText);
  if (status < 0) {
    DebugLogPrintf(0x20, 0, "OnMenuitemUpdateDefaultConfig() - Failed to import new default XML : %s", defaults.c_str());
    fail(kUpdateDefaultFailed);
    return;
  }

  // The connections with their credentials, held in memory only (wiped when released).
  DebugLogPrintf(0x40, 0, "OnMenuitemUpdateDefaultConfig() - Exporting to %s", "memory");
  ExpandingByteArrayOutputStream held(true);
  if (view.manager.ExportSecureConnections(status, held, true) < 0) {
    DebugLogPrintf(0x20, 0, "OnMenuitemUpdateDefaultConfig() - Failed to export: %s", "memory");
    fail(kUpdateExportFailed);
    return;
  }

  // From here on a failure must not return directly. It is noted in failure instead, so that the
  // connections are given back and the list refilled first.
  view.manager.ClearPolicyStore(status);

  const WCHAR* failure = nullptr;
  DebugLogPrintf(0x40, 0, "OnMenuitemUpdateDefaultConfig() - Importing the default XML: %s", defaults.c_str());
  if (view.manager.ImportPolicyStoreXMLText(status, defaultText) < 0) {
    DebugLogPrintf(0x20, 0, "OnMenuitemUpdateDefaultConfig() - Failed to import new default XML : %s", defaults.c_str());
    failure = kUpdateDefaultFailed;
  } else {
    DebugLogPrintf(0x40, 0, "OnMenuitemUpdateDefaultConfig() - Importing the Policy store : %s", "memory");
    // Reached only once the new defaults are in. If they failed, this import is skipped and
    // GiveBack makes the attempt.
    if (view.manager.ImportSecureConnectionsText(status, held.GetByteArray()) < 0) {
      DebugLogPrintf(0x20, 0, "OnMenuitemUpdateDefaultConfig() - Failed to import Policy store");
      failure = kUpdateImportFailed;
    }
  }
  // Has to run before the list is refilled, or the list would miss the connections that were
  // restored. The held copy must still exist here, as it is the only source for them.
  const CString outcome = failure != nullptr ? GiveBack(view, held.GetByteArray(), fallback, failure) : CString();

  // The list shows what the store now holds, after a failure too.
  const int selected = view.list.GetCurSel();
  view.fillConnectionList();
  view.list.SetCurSel(selected);
  view.onSelChange();
  if (failure != nullptr) {
    fail(outcome);
    return;
  }
  DebugLogPrintf(0x40, 0, "OnMenuitemUpdateDefaultConfig() - Default XML Update successful!");
}

}  // namespace listcommands
