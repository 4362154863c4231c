// The instance channel: how a process finds another process's top-level window by its caption
// (FindWindowW) and posts to it or sends it WM_COPYDATA. A process publishes the captions of its
// windows on a Unix socket each, in a private folder of the user under the device root (mode
// 0700, refused when it is anyone else's or open to others); only processes of the same user are
// answered (the peer's user from SO_PEERCRED). Each request is one fixed-size record, checked for
// its size and fields; posts are queued to the window and WM_COPYDATA runs on the UI thread
// (mfc::RunOnUiThreadWithin: refused when the UI thread does not take it in time) with at most
// kMaxCopyData bytes. Only messages from WM_USER up to 0x7FFF
// may be posted across, and WM_COPYDATA is the only message that may be sent.
#pragma once

#include <string>

#include "mfc/afxwin.h"

namespace mfc {

inline constexpr DWORD kMaxCopyData = 1536;
inline constexpr std::size_t kMaxPublishedCaption = 63;

// The folder of this user's sockets ("<device root>/Temp/kvwindows-<uid>"), made when missing;
// empty when it cannot be made or is not private.
std::string InstanceFolder();

// Answers other processes for this process's windows with that caption, on a thread of its own.
// False when the socket cannot be made or another live process already publishes the caption.
bool PublishWindows(const std::u16string& caption);
// Stops answering; on the UI thread it runs queued UI calls while the answering thread ends.
void StopPublishingWindows();

// The instance lock of a program by its name: held by the process that runs the program, from
// its start to its end, so that a start can tell a running instance from none even when that
// instance does not answer. True when this process holds it (now or already); false while another
// live process does. (Without the private folder there is nothing to decide by: true.)
bool ClaimInstance(const std::u16string& name);
void ReleaseInstance(const std::u16string& name);

// How long a WM_COPYDATA sent to another process waits for its reply, and how long the answering
// side waits for its UI thread to take the call before it refuses it (0: 30 s and 20 s). Tests.
void SetInstanceWaitLimits(int replyMs, int serveMs);

// The size of one request record, and whether a received record is one this process answers
// for the caption (the checks made before anything is done with it).
std::size_t InstanceRequestSize();
bool InstanceRequestIsWellFormed(const void* record, std::size_t size, const std::u16string& caption);

// The routes of PostMessageW and SendMessageW for a window of another process: true when the
// window is one (the result is then set), false for a window of this process.
bool PostToRemote(HWND window, UINT message, WPARAM wParam, LPARAM lParam, BOOL& posted);
bool SendToRemote(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);

}  // namespace mfc
