/* libxvsi: describes this machine as a block of XML element lines.
 *
 * Callers hold only an opaque handle. Every string the library returns belongs to the handle
 * and stays valid until the matching release function or the next collection runs; callers
 * never free them. */
#ifndef XVSI_H
#define XVSI_H

#ifdef __cplusplus
extern "C" {
#endif

/* 0 on success, -1 when an allocation failed (*handle is null only when the handle itself could
 * not be made; otherwise XVSI_GetSysInformationError tells what failed). */
int XVSI_InitSysInformation(void** handle, int second, int first);

/* 0: report written, no error; 1: report written, errors recorded; -1: collection failed.
 * On 0 and 1 *text is the report and *length its length plus the terminating NUL. */
int XVSI_GetSysInformation(void* handle, int baseIndent, char** text, int* length);

const char* XVSI_GetSysInformationError(void* handle);
const char* XVSI_GetXMLHeader(void* handle);
void XVSI_FreeSysInformation(void* handle);
void XVSI_FreeErrorInformation(void* handle);
int XVSI_EndSysInformation(void* handle);

#ifdef __cplusplus
}
#endif

#endif
