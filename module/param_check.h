// Parameter check functions of every method, reached by the host only through
// gCheckTable. Each returns true to let the request through, or sets error 120
// with the detail {"name", "reason"} of the first faulty parameter and returns false.
#pragma once

namespace VELT {
class APIRequest;
class APIResponse;
}  // namespace VELT

bool ConfigBackupListParamCheck_v1(VELT::APIRequest* request, VELT::APIResponse* response);
bool ConfigBackupStartParamCheck_v1(VELT::APIRequest* request, VELT::APIResponse* response);
bool ConfigBackupStatusParamCheck_v1(VELT::APIRequest* request, VELT::APIResponse* response);
bool ConfigBackupDownloadParamCheck_v1(VELT::APIRequest* request, VELT::APIResponse* response);
bool ConfigRestoreUploadParamCheck_v1(VELT::APIRequest* request, VELT::APIResponse* response);
bool ConfigRestoreListParamCheck_v1(VELT::APIRequest* request, VELT::APIResponse* response);
bool ConfigRestoreListParamCheck_v2(VELT::APIRequest* request, VELT::APIResponse* response);
bool ConfigRestoreDeleteParamCheck_v1(VELT::APIRequest* request, VELT::APIResponse* response);
bool ConfigRestoreListConflictParamCheck_v1(VELT::APIRequest* request, VELT::APIResponse* response);
bool ConfigRestoreCheckParamCheck_v1(VELT::APIRequest* request, VELT::APIResponse* response);
bool ConfigRestoreStartParamCheck_v1(VELT::APIRequest* request, VELT::APIResponse* response);
bool ConfigRestoreStatusParamCheck_v1(VELT::APIRequest* request, VELT::APIResponse* response);
