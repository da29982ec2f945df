// Windows DLL entry point. The engine keeps no per-thread state, so thread attach and detach
// notifications are switched off; nothing else happens at load or unload.
#include <windows.h>

BOOL APIENTRY DllMain(HMODULE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(module);
  return TRUE;
}
