// Starts both cards of the admin page.

import { initBackup } from "./backup.js";
import { initRestore } from "./restore.js";

initBackup();
initRestore();
