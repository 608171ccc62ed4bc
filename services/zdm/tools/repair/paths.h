// Fixed system paths; the build sets them (test builds point them into the build tree).
#pragma once

#ifndef ZDMFIX_DEFAULT_LOG
#define ZDMFIX_DEFAULT_LOG "/zk/log/oj/zdmfix.log"
#endif
#ifndef ZDMFIX_LOCK_ROOT
#define ZDMFIX_LOCK_ROOT "/var/run/oj"
#endif
#ifndef ZDMFIX_BACKUP_DIR
#define ZDMFIX_BACKUP_DIR "/zk/log"
#endif
#ifndef ZDMFIX_DBG_TOOL
#define ZDMFIX_DBG_TOOL "/zk/oj/sbin/zdm_dbg"
#endif
