<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>AgentUtils</name>
    <message>
        <source>IDS_BYTES</source>
        <translation> bytes</translation>
    </message>
    <message>
        <source>IDS_KB</source>
        <translation>KB</translation>
    </message>
    <message>
        <source>IDS_MB</source>
        <translation>MB</translation>
    </message>
    <message>
        <source>IDS_GB</source>
        <translation>GB</translation>
    </message>
    <message>
        <source>IDS_TB</source>
        <translation>TB</translation>
    </message>
    <message>
        <source>IDS_BITS</source>
        <translation>bps</translation>
    </message>
    <message>
        <source>IDS_KBIT</source>
        <translation>Kbps</translation>
    </message>
    <message>
        <source>IDS_MBIT</source>
        <translation>Mbps</translation>
    </message>
    <message>
        <source>IDS_GBIT</source>
        <translation>Gbps</translation>
    </message>
    <message>
        <source>IDS_TBIT</source>
        <translation>Tbps</translation>
    </message>
    <message>
        <source>IDS_SUNDAY</source>
        <translation>Sunday</translation>
    </message>
    <message>
        <source>IDS_MONDAY</source>
        <translation>Monday</translation>
    </message>
    <message>
        <source>IDS_TUESDAY</source>
        <translation>Tuesday</translation>
    </message>
    <message>
        <source>IDS_WEDNESDAY</source>
        <translation>Wednesday</translation>
    </message>
    <message>
        <source>IDS_THURSDAY</source>
        <translation>Thursday</translation>
    </message>
    <message>
        <source>IDS_FRIDAY</source>
        <translation>Friday</translation>
    </message>
    <message>
        <source>IDS_SATURDAY</source>
        <translation>Saturday</translation>
    </message>
    <message>
        <source>IDS_UNDEFINED</source>
        <translation>Undefined</translation>
    </message>
</context>
<context>
    <name>TimeFormat</name>
    <message>
        <source>IDS_ELAPSED_TIME</source>
        <translation>Elapsed Time</translation>
    </message>
    <message>
        <source>IDS_WEEK</source>
        <translation>week</translation>
    </message>
    <message>
        <source>IDS_WEEKS</source>
        <translation>weeks</translation>
    </message>
    <message>
        <source>IDS_DAY</source>
        <translation>day</translation>
    </message>
    <message>
        <source>IDS_DAYS</source>
        <translation>days</translation>
    </message>
    <message>
        <source>IDS_HOUR</source>
        <translation>hour</translation>
    </message>
    <message>
        <source>IDS_HOURS</source>
        <translation>hours</translation>
    </message>
    <message>
        <source>IDS_LESS_THAN_A_MINUTE</source>
        <translation>Less than a minute</translation>
    </message>
    <message>
        <source>IDS_MINUTE</source>
        <translation>minute</translation>
    </message>
    <message>
        <source>IDS_MINUTES</source>
        <translation>minutes</translation>
    </message>
    <message>
        <source>IDS_SECOND</source>
        <translation>second</translation>
    </message>
    <message>
        <source>IDS_SECONDS</source>
        <translation>seconds</translation>
    </message>
</context>
<context>
    <name>serviceControler</name>
    <message>
        <source>IDS_INITIALIZING</source>
        <translation>Initializing</translation>
    </message>
    <message>
        <source>IDS_SERVICE_ISR_RUNNING</source>
        <translation>Service is not running</translation>
    </message>
    <message>
        <source>IDS_NOT_CONNECTED_TO_SERVER</source>
        <translation>Not connected to server</translation>
    </message>
    <message>
        <source>IDS_NOT_ATTACHED</source>
        <translation>Not attached</translation>
    </message>
    <message>
        <source>IDS_CREDENTIALS</source>
        <translation>Credentials</translation>
    </message>
    <message>
        <source>IDS_SIGNING_IN</source>
        <translation>Signing in</translation>
    </message>
    <message>
        <source>IDS_CONNECTING_TO_SERVER</source>
        <translation>Connecting to server</translation>
    </message>
    <message>
        <source>IDS_IDENTIFYING_SERVER</source>
        <translation>Identifying Server</translation>
    </message>
    <message>
        <source>IDS_AUTHENTICATING</source>
        <translation>Authenticating</translation>
    </message>
    <message>
        <source>IDS_UNDEFINED</source>
        <translation>Undefined</translation>
    </message>
    <message>
        <source>IDS_RESOLVING_SERVER</source>
        <translation>Resolving server</translation>
    </message>
    <message>
        <source>IDS_INITIALIZATION_REQUIRED</source>
        <translation>Initialization required</translation>
    </message>
    <message>
        <source>IDS_NO_SERVICES_REGISTERED_HEADER</source>
        <translation>No services registered</translation>
    </message>
    <message>
        <source>IDS_BACKUP_IN_PROGRESS</source>
        <translation>Backup in progress</translation>
    </message>
    <message>
        <source>IDS_RESTORE_IN_PROGRESS</source>
        <translation>Restore in progress</translation>
    </message>
    <message>
        <source>IDS_WELCOME</source>
        <translation>Welcome</translation>
    </message>
    <message>
        <source>IDS_BACKUP_SETUP</source>
        <translation>Backup Setup</translation>
    </message>
    <message>
        <source>IDS_ATTACHING_FOLDER</source>
        <translation>Attaching folder</translation>
    </message>
    <message>
        <source>IDS_DISCONNECT_AUTHENTICATION</source>
        <translation>Authentication Required</translation>
    </message>
</context>
<context>
    <name>CloudSyncStatus</name>
    <message>
        <source>IDS_CLOUDSYNC_SUSPENDED</source>
        <translation>Synchronization is suspended</translation>
    </message>
    <message>
        <source>IDS_NOT_INITIALIZED</source>
        <translation>Not initialized</translation>
    </message>
    <message>
        <source>IDS_CONNECTING_DOTS</source>
        <translation>Connecting...</translation>
    </message>
    <message>
        <source>IDS_SYNC_IN_PROGRESS</source>
        <translation>Sync in progress</translation>
    </message>
    <message>
        <source>IDS_SCANNING</source>
        <translation>Scanning</translation>
    </message>
    <message>
        <source>IDS_SCANNING_FILES</source>
        <translation>Scanning file system (%L1 items)</translation>
    </message>
    <message>
        <source>IDS_SYNCED</source>
        <translation>Synced</translation>
    </message>
    <message>
        <source>IDS_CLOCKS_ARE_OUT_OF_SYNC</source>
        <translation>Clocks are out of sync</translation>
    </message>
    <message>
        <source>IDS_FOLDER_DISABLED</source>
        <translation>Cloud folder is disabled</translation>
    </message>
    <message>
        <source>IDS_FOLDER_ENCRYPTED</source>
        <translation>Cloud folder requires passphrase</translation>
    </message>
    <message>
        <source>IDS_CONNECTION_FAILED</source>
        <translation>Failed to open connection</translation>
    </message>
    <message>
        <source>IDS_INTERNAL_ERROR</source>
        <translation>Internal Error</translation>
    </message>
    <message>
        <source>IDS_INVALID_CONFIGURATION</source>
        <translation>Invalid Configuration</translation>
    </message>
    <message>
        <source>IDS_VOLUME_UNAVAILABLE</source>
        <translation>Local volume is currently unavailable</translation>
    </message>
    <message>
        <source>IDS_NO_FOLDER</source>
        <translation>No folder selected for sync</translation>
    </message>
    <message>
        <source>IDS_NO_PERMISSON</source>
        <translation>No permission to access cloud folder</translation>
    </message>
    <message>
        <source>IDS_DISCONNECTED</source>
        <translation>Not connected to portal</translation>
    </message>
    <message>
        <source>IDS_NO_DISK_SPACE</source>
        <translation>Out of disk space</translation>
    </message>
    <message>
        <source>IDS_OUT_OF_QUOTA</source>
        <translation>Out of quota</translation>
    </message>
    <message>
        <source>IDS_FOLDER_NOT_EXIST</source>
        <translation>Selected cloud folder does not exist</translation>
    </message>
    <message>
        <source>IDS_SERVICE_UNAVAILABLE</source>
        <translation>Service is temporarily unavailable</translation>
    </message>
    <message>
        <source>IDS_TARGET_FOLDER_NOT_EXISTS</source>
        <translation>Target folder does not exist</translation>
    </message>
    <message>
        <source>IDS_TARGET_REJECTED_BY_POLICY</source>
        <translation>Some files were rejected by policy.</translation>
    </message>
    <message>
        <source>IDS_TARGET_FAILED_FILES_READ_ONLY</source>
        <translation>Can&apos;t sync changes to read-only folder</translation>
    </message>
    <message>
        <source>IDS_ACLS_NOT_SUPPORTED_FOR_SYNC</source>
        <translation>Cannot synchronize this folder since Windows ACLs are enabled</translation>
    </message>
    <message>
        <source>IDS_CATALOG_READ_ONLY_MODE</source>
        <translation>Portal is in Read Only mode</translation>
    </message>
    <message>
        <source>IDS_INVALID_AVERAGE_BLOCK_SIZE</source>
        <translation>Average block size greater than 4MB is unsupported</translation>
    </message>
    <message>
        <source>IDS_FOLDER_ATTACH_REFUSED</source>
        <translation>The portal refused to connect the folder</translation>
    </message>
    <message>
        <source>IDS_UPGRADING_SYNC_DATABASE</source>
        <translation>Upgrading the sync database</translation>
    </message>
    <message>
        <source>IDS_CREATING_RECOVERY_COPY</source>
        <translation>Making a recovery copy of the sync database</translation>
    </message>
</context>
<context>
    <name>LinksConroller</name>
    <message>
        <source>IDS_CUMULO</source>
        <translation>Cumulo</translation>
    </message>
    <message>
        <source>IDS_FILES_ON</source>
        <translation>Files on </translation>
    </message>
</context>
<context>
    <name>WYXTrayIcon</name>
    <message>
        <source>IDS_INIT</source>
        <translation>Initialize</translation>
    </message>
    <message>
        <source>IDS_DISABLED</source>
        <translation>disabled</translation>
    </message>
    <message>
        <source>IDS_NOT_CONNECTED</source>
        <translation>Not connected</translation>
    </message>
    <message>
        <source>IDS_CONFIGURATION_PARAMETEERS</source>
        <translation>Connection parameters are not configured</translation>
    </message>
    <message>
        <source>IDS_CONNECTING_TO</source>
        <translation>Connecting to %1...</translation>
    </message>
    <message>
        <source>IDS_BACK_IS_SUSPENDED</source>
        <translation>Backup suspended</translation>
    </message>
    <message>
        <source>IDS_NOT_SUBSCRIBED</source>
        <translation>Not subscribed</translation>
    </message>
    <message>
        <source>IDS_BACKUP_DISABLED</source>
        <translation>Backup disabled</translation>
    </message>
    <message>
        <source>IDS_BACKUPING_FILES</source>
        <translation>Backing up files (%1%)</translation>
    </message>
    <message>
        <source>IDS_RESTORING_FILES</source>
        <translation>Restoring files (%1%)</translation>
    </message>
    <message>
        <source>IDS_CONNECTED_TO</source>
        <translation>Connected to %1</translation>
    </message>
    <message>
        <source>IDS_CLOUD_MOUNT</source>
        <translation>Cloud Mount</translation>
    </message>
    <message>
        <source>IDS_CONNECTED</source>
        <translation>Connected</translation>
    </message>
    <message>
        <source>IDS_NO_BACKUP_FOR_DAYS</source>
        <translation>No backup completed in the last %1 day%2!</translation>
    </message>
    <message>
        <source>IDS_LAST_BACKUP</source>
        <translation>Last backup on </translation>
    </message>
    <message>
        <source>IDS_CUMULO</source>
        <translation>Cumulo</translation>
    </message>
</context>
<context>
    <name>WYXMenu</name>
    <message>
        <source>IDS_MENU_OPEN</source>
        <translation>&amp;Open...</translation>
    </message>
    <message>
        <source>IDS_MENU_RESTORE</source>
        <translation>Restore...</translation>
    </message>
    <message>
        <source>IDS_MENU_CUMULO</source>
        <translation>Cumulo...</translation>
    </message>
    <message>
        <source>IDS_MENU_NASDRIVE</source>
        <translation>Access Files...</translation>
    </message>
    <message>
        <source>IDS_MENU_SUSPEND_BACKUP</source>
        <translation>Suspend Backup</translation>
    </message>
    <message>
        <source>IDS_MENU_UNSUSPEND_BACKUP</source>
        <translation>Unsuspend Backup</translation>
    </message>
    <message>
        <source>IDS_MENU_SUSPEND_CUMULO</source>
        <translation>Suspend Sync</translation>
    </message>
    <message>
        <source>IDS_MENU_UNSUSPEND_CUMULO</source>
        <translation>Unsuspend Sync</translation>
    </message>
    <message>
        <source>IDS_MENU_SHOW_STUB_DOWNLOAD_PROGRESS</source>
        <translation>Show Download Progress</translation>
    </message>
    <message>
        <source>IDS_MENU_SETTINGS</source>
        <translation>Settings...</translation>
    </message>
    <message>
        <source>IDS_MENU_ABOUT</source>
        <translation>About...</translation>
    </message>
    <message>
        <source>IDS_MENU_SIGNOUT</source>
        <translation>Sign Out</translation>
    </message>
</context>
<context>
    <name>NotificationManager</name>
    <message>
        <source>IDS_NOTIFY_SUSPEND_TITLE</source>
        <translation>Backup is suspended</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_SUSPEND_MSG</source>
        <translation>To enable backing up your data, right-click on the cloud icon and choose &quot;Unsuspend Backup&quot;</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_CLOUDSYNC_SUSPEND_TITLE</source>
        <translation>Synchronization is suspended</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_CLOUDSYNC_SUSPEND_MSG</source>
        <translation>To enable file synchronization, right-click on the cloud icon and choose &quot;Unsuspend Sync&quot;</translation>
    </message>
    <message>
        <source>IDS_FIRM_UPDATE_TITLE</source>
        <translation>Software Update</translation>
    </message>
    <message>
        <source>IDS_FIRM_UPDATE_MSG</source>
        <translation>Upgrading to version %1</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_NOBACKUP_TITLE</source>
        <translation>No backup for over %1 days</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_NOBACKUP_MSG</source>
        <translation>There is a problem with your backup. No backup for over %1 days</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILES_START_TITLE</source>
        <translation>Backing up your files</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILES_START_MSG</source>
        <translation>%1 is now starting to back up your files</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILES_END_TITLE</source>
        <translation>Backup finished successfully</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILES_END_MSG</source>
        <translation>%1 has finished backing up your files</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILES_ERROR_TITLE</source>
        <translation>Backup has failed</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILES_ERROR_MSG</source>
        <translation>The following error occurred while backing up your files: </translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILES_STOPPED_TITLE</source>
        <translation>Backup stopped</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILES_STOPPED_MSG</source>
        <translation>The current backup was terminated by user request</translation>
    </message>
    <message>
        <source>IDS_NOT_CONNECTED_TO_SERVER</source>
        <translation>Not connected to server</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILES_WARNING_TITLE</source>
        <translation>Backup finished with warnings</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILES_WARNING_MSG</source>
        <translation>%1 has finished backing up your files with warnings: %2</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_DISK_START_TITLE</source>
        <translation>Backing up your hard drives</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_DISK_START_MSG</source>
        <translation>%1 is now starting to back up your hard drives</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_DISK_END_TITLE</source>
        <translation>Backup completed successfully</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_DISK_END_MSG</source>
        <translation>%1 has finished backing up your hard drives</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_DISK_ERROR_TITLE</source>
        <translation>Backup has failed</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_DISK_ERROR_MSG</source>
        <translation>The following error occurred while backing up your hard drives: </translation>
    </message>
    <message>
        <source>IDS_NOTIFY_DISK_STOPPED_TITLE</source>
        <translation>Backup has stopped</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_DISK_STOPPED_MSG</source>
        <translation>The current backup was terminated by user request</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_DISK_WARNING_TITLE</source>
        <translation>Backup finished with warnings</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_DISK_WARNING_MSG</source>
        <translation>%1 has finished backing up your files with warnings: %2</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_RESTORE_START_TITLE</source>
        <translation>Restoring your files</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_RESTORE_START_MSG</source>
        <translation>%1 is now restoring your files</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_RESTORE_END_TITLE</source>
        <translation>Restore completed successfully</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_RESTORE_END_MSG</source>
        <translation>%1 has finished restoring your files</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_RESTORE_ERROR_TITLE</source>
        <translation>Restore failed</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_RESTORE_ERROR_MSG</source>
        <translation>The following error occurred while restoring your files: </translation>
    </message>
    <message>
        <source>IDS_NOTIFY_RESTORE_STOPPED_TITLE</source>
        <translation>Restore stopped</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_RESTORE_STOPPED_MSG</source>
        <translation>The restore operation was terminated by user request</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_RESTORE_WARNING_TITLE</source>
        <translation>Restore finished with warnings</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_RESTORE_WARNING_MSG</source>
        <translation>%1 has finished restoring your files with warnings: %2</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_START_SYNC_FOLDER_TITLE</source>
        <translation>Started syncing</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_START_SYNC_FOLDER_MSG</source>
        <translation>%1 was added to your synced folders list.</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_STOP_SYNC_FOLDER_TITLE</source>
        <translation>Stopped syncing</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_STOP_SYNC_FOLDER_MSG</source>
        <translation>%1 was removed from your synced folders list.</translation>
    </message>
    <message>
        <source>IDS_IN_PROGRESS</source>
        <translation>In progress</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_IN_PROGRESS_START_SYNC_MSG</source>
        <translation>Adding %1 to your synced folder list.</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_IN_PROGRESS_STOP_SYNC_MSG</source>
        <translation>Removing %1 from your synced folder list.</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_LINK_COPIED_TITLE</source>
        <translation>Public link copied</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_LINK_COPIED_MSG</source>
        <translation>A public link for %1 has been copied to your clipboard and can now be shared with others.</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_INCLUDE_IN_SYNC_TITLE</source>
        <translation>Include in sync</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_INCLUDE_IN_SYN_MSG</source>
        <translation>%1 is now included in your synced folders.</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_EXCLUDE_FROM_SYNC_TITLE</source>
        <translation>Exclude from sync</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_EXCLUDE_FROM_SYNC_MSG</source>
        <translation>%1 is now excluded from your synced folders.</translation>
    </message>
    <message>
        <source>IDS_OPENING_FILE_FROM_CUMULO_TITLE</source>
        <translation>Opening from Cumulo</translation>
    </message>
    <message>
        <source>IDS_OPENING_FILE_FROM_CUMULO_MSG</source>
        <translation>%1 is being opened</translation>
    </message>
    <message>
        <source>IDS_EDITING_FILE_ON_CUMULO_TITLE</source>
        <translation>Editing from Cumulo</translation>
    </message>
    <message>
        <source>IDS_EDITING_FILE_ON_CUMULO_MSG</source>
        <translation>%1 is now being opened for editing. Saving the file will save changes back to the Cumulo</translation>
    </message>
    <message>
        <source>IDS_VIEWING_FILE_ON_CUMULO_TITLE</source>
        <translation>Viewing from Cumulo</translation>
    </message>
    <message>
        <source>IDS_VIEWING_FILE_ON_CUMULO_MSG</source>
        <translation>%1 is now opened in read only mode</translation>
    </message>
    <message>
        <source>IDS_OPENING_FILE_FAILED_TITLE</source>
        <translation>Failed to open file from Cumulo</translation>
    </message>
    <message>
        <source>IDS_OPENING_FILE_FAILED_MSG</source>
        <translation>Opening %1 failed</translation>
    </message>
    <message>
        <source>IDS_SAVING_FILE_TO_CUMULO_TITLE</source>
        <translation>Saving to Cumulo</translation>
    </message>
    <message>
        <source>IDS_SAVING_FILE_TO_CUMULO_MSG</source>
        <translation>%1 is being saved</translation>
    </message>
    <message>
        <source>IDS_FILE_SAVED_TO_CUMULO_TITLE</source>
        <translation>File saved to Cumulo</translation>
    </message>
    <message>
        <source>IDS_FILE_SAVED_TO_CUMULO_MSG</source>
        <translation>%1 has been successfully saved</translation>
    </message>
    <message>
        <source>IDS_SAVING_FILE_FAILED_TITLE</source>
        <translation>Failed saving file to Cumulo</translation>
    </message>
    <message>
        <source>IDS_SAVING_FILE_FAILED_MSG</source>
        <translation>Saving %1 failed</translation>
    </message>
    <message>
        <source>IDS_SAVING_FILE_PERMISSION_DENIED_TITLE</source>
        <translation>Permission denied</translation>
    </message>
    <message>
        <source>IDS_SAVING_FILE_PERMISSION_DENIED_MSG</source>
        <translation>Cannot upload the file %1: You do not have permission to modify this file</translation>
    </message>
    <message>
        <source>IDS_COMPLETE_CONFIG_HEADER</source>
        <translation>Incomplete configuration</translation>
    </message>
    <message>
        <source>IDS_YOUR_CONFIG_IS_INCOMPLETE_MAC</source>
        <translation>Your %1 configuration is incomplete</translation>
    </message>
    <message>
        <source>IDS_DOWNLOAD_POPUP_HEADER</source>
        <translation>Cumulo</translation>
    </message>
    <message>
        <source>IDS_CALCULATING</source>
        <translation>Calculating...</translation>
    </message>
    <message>
        <source>IDS_LAST_LOGIN_TITLE</source>
        <translation>Logged in Successfully</translation>
    </message>
    <message>
        <source>IDS_LOGGED_OUT_TITLE</source>
        <translation>Logged Out Successfully</translation>
    </message>
    <message>
        <source>IDS_CUMULO</source>
        <translation>Cumulo</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILE_CHANGE_ADDED_TITLE</source>
        <translation>%L1 added</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILE_CHANGE_ADDED_MSG</source>
        <translation>&quot;%1&quot; was added to your %2</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILE_CHANGE_UPDATED_TITLE</source>
        <translation>%L1 updated</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILE_CHANGE_UPDATED_MSG</source>
        <translation>&quot;%1&quot; was updated in your %2</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILE_CHANGE_DELETED_TITLE</source>
        <translation>%L1 deleted</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILE_CHANGE_DELETED_MSG</source>
        <translation>&quot;%1&quot; was deleted from your %2</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILE_CHANGE_NEW_FOLDER_SHARED_TITLE</source>
        <translation>new folder shared %1</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILE_CHANGE_NEW_FOLDER_SHARED_MSG</source>
        <translation>&quot;%1&quot; folder was shared with you</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILE_CHANGE_MANY_ADDED_TITLE</source>
        <translation>%L1 files added</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILE_CHANGE_MANY_ADDED_MSG</source>
        <translation>%L1 files were added to your %2</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILE_CHANGE_MANY_UPDATED_TITLE</source>
        <translation>%L1 files updated</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILE_CHANGE_MANY_UPDATED_MSG</source>
        <translation>%L1 files were updated in your %2</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILE_CHANGE_MANY_DELETED_TITLE</source>
        <translation>%L1 files deleted</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILE_CHANGE_MANY_DELETED_MSG</source>
        <translation>%L1 files were deleted from your %2</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILE_CHANGE_MANY_NEW_FOLDER_SHARED_TITLE</source>
        <translation>%L1 folders shared</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILE_CHANGE_MANY_NEW_FOLDER_SHARED_MSG</source>
        <translation>%L1 folders were shared with you</translation>
    </message>
    <message>
        <source>IDS_NOTIFY_FILE_CHANGE_MANY_CHANGES_TITLE</source>
        <translation>%L1 changes to synced files</translation>
    </message>
</context>
<context>
    <name>GuiController</name>
    <message>
        <source>IDS_DISCONNECT_ZOVRA</source>
        <translation>This will disconnect the agent from %1</translation>
    </message>
    <message>
        <source>IDS_ARE_YOU_SURE</source>
        <translation>Are you sure?</translation>
    </message>
    <message>
        <source>IDS_YES</source>
        <translation>Yes</translation>
    </message>
    <message>
        <source>IDS_NO</source>
        <translation>No</translation>
    </message>
    <message>
        <source>IDS_YOUR_LAST_LOGIN_WAS_ON</source>
        <translation> Your last login was on %1</translation>
    </message>
    <message>
        <source>IDS_WELCOME_PORTAL</source>
        <translation>Welcome to %1 Portal</translation>
    </message>
</context>
<context>
    <name>WYXDialog</name>
    <message>
        <source>IDS_ABORTING</source>
        <translation>Aborting</translation>
    </message>
    <message>
        <source>IDS_ABOUT_ZOVRA_NETWORK</source>
        <translation>© %1 Zovra Networks Ltd. All rights reserved.</translation>
    </message>
    <message>
        <source>IDS_ADMIN_PERM_REQUIRED</source>
        <translation>Administrative Permissions Required</translation>
    </message>
    <message>
        <source>IDS_AGENT_VER</source>
        <translation>Agent Version:</translation>
    </message>
    <message>
        <source>IDS_ANALYZING_CLOUD_FILES</source>
        <translation>Analyzing cloud files</translation>
    </message>
    <message>
        <source>IDS_ANALYZING_LOCAL_FILES</source>
        <translation>Analyzing local files</translation>
    </message>
    <message>
        <source>IDS_BACKED_UP</source>
        <translation>backed up</translation>
    </message>
    <message>
        <source>IDS_BACKINGUP</source>
        <translation>Backing up</translation>
    </message>
    <message>
        <source>IDS_BACKING_UP_TRANSACTION_LOG</source>
        <translation>Backing up Transaction Log</translation>
    </message>
    <message>
        <source>IDS_BACKUP_DISABLED</source>
        <translation>Backup disabled</translation>
    </message>
    <message>
        <source>IDS_BACKUP_HAS_NOT_YET_RUN</source>
        <translation>Backup has not yet run</translation>
    </message>
    <message>
        <source>IDS_BACKUP_NOT_RUN</source>
        <translation>Backup has not yet run</translation>
    </message>
    <message>
        <source>IDS_BACK_IS_DISABLED</source>
        <translation>Backup is disabled</translation>
    </message>
    <message>
        <source>IDS_BACK_IS_SUSPENDED</source>
        <translation>Backup is suspended</translation>
    </message>
    <message>
        <source>IDS_BACK_NOW</source>
        <translation>Backup now</translation>
    </message>
    <message>
        <source>IDS_BYTES</source>
        <translation> bytes</translation>
    </message>
    <message>
        <source>IDS_CALCULATING</source>
        <translation>Calculating</translation>
    </message>
    <message>
        <source>IDS_CANCEL</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>IDS_CANCELING</source>
        <translation>Canceling</translation>
    </message>
    <message>
        <source>IDS_CLEANINGUP</source>
        <translation>Cleaning up</translation>
    </message>
    <message>
        <source>IDS_CLOUD_BACKUP</source>
        <translation>Cloud Backup</translation>
    </message>
    <message>
        <source>IDS_COLLECTING_INFO</source>
        <translation>Collecting info</translation>
    </message>
    <message>
        <source>IDS_COMPLETED</source>
        <translation>Completed successfully</translation>
    </message>
    <message>
        <source>IDS_COMPLETED_SUCCESSFULLY</source>
        <translation>Completed successfully</translation>
    </message>
    <message>
        <source>IDS_COMPLETED_WITH_WARNINGS</source>
        <translation>Completed with warnings</translation>
    </message>
    <message>
        <source>IDS_CONNECTED</source>
        <translation>Connected</translation>
    </message>
    <message>
        <source>IDS_CONNECTED_TO</source>
        <translation>Connected to %1</translation>
    </message>
    <message>
        <source>IDS_CONNECTING_TO_SERVICE</source>
        <translation>Connecting to service</translation>
    </message>
    <message>
        <source>IDS_CONNECT_NOW</source>
        <translation>Connect now</translation>
    </message>
    <message>
        <source>IDS_CREATING_SNAPSHOT</source>
        <translation>Creating snapshot</translation>
    </message>
    <message>
        <source>IDS_CUMULO</source>
        <translation>Cumulo</translation>
    </message>
    <message>
        <source>IDS_DEFAULT_BYTES_SENT</source>
        <translation>0 bytes sent</translation>
    </message>
    <message>
        <source>IDS_DISK_LEVEL_BACKUP</source>
        <translation>Disk-Level Backup</translation>
    </message>
    <message>
        <source>IDS_DOWLOADING</source>
        <translation>Downloading</translation>
    </message>
    <message>
        <source>IDS_DOWNLOADING_METADATA</source>
        <translation>Retrieving metadata %L1</translation>
    </message>
    <message>
        <source>IDS_ELAPSED_TIME</source>
        <translation>Elapsed Time</translation>
    </message>
    <message>
        <source>IDS_ERROR</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>IDS_FAILED</source>
        <translation>Failed</translation>
    </message>
    <message>
        <source>IDS_FILE</source>
        <translation>file</translation>
    </message>
    <message>
        <source>IDS_FILES</source>
        <translation>files</translation>
    </message>
    <message>
        <source>IDS_FILES_CHECKED_FOR_DELETE</source>
        <translation>Identifying deletions (%L1 files)</translation>
    </message>
    <message>
        <source>IDS_FILES_PROCESS_SIZE</source>
        <translation>%1 of %2</translation>
    </message>
    <message>
        <source>IDS_FILE_LEVEL_BACKUP</source>
        <translation>File-Level Backup</translation>
    </message>
    <message>
        <source>IDS_INITIALIZING</source>
        <translation>Initializing...</translation>
    </message>
    <message>
        <source>IDS_INSTALLATION_MODE</source>
        <translation>Installation Mode:</translation>
    </message>
    <message>
        <source>IDS_KBIT</source>
        <translation>Kbps</translation>
    </message>
    <message>
        <source>IDS_LEGAL_INFO_LINK</source>
        <translation>Legal Information</translation>
    </message>
    <message>
        <source>IDS_MENU_ABOUT</source>
        <translation>About</translation>
    </message>
    <message>
        <source>IDS_MENU_HELP</source>
        <translation>Help</translation>
    </message>
    <message>
        <source>IDS_MENU_SIGNOUT</source>
        <translation>Sign Out</translation>
    </message>
    <message>
        <source>IDS_MOUNTDRIVE_SHOW</source>
        <translation>Open Drive</translation>
    </message>
    <message>
        <source>IDS_MULTI_USER</source>
        <translation>Multi-User</translation>
    </message>
    <message>
        <source>IDS_NA</source>
        <translation>N/A</translation>
    </message>
    <message>
        <source>IDS_NEXT_BACK_RUN_IN</source>
        <translation>Next backup will run in %1</translation>
    </message>
    <message>
        <source>IDS_NEXT_CONNECTION_RETRY</source>
        <translation>Next connection retry will be in </translation>
    </message>
    <message>
        <source>IDS_NOT_CONNECTED</source>
        <translation>Not connected</translation>
    </message>
    <message>
        <source>IDS_NOT_CONNECTED_TO_SERVER</source>
        <translation>Not connected to server</translation>
    </message>
    <message>
        <source>IDS_NOT_SUBSCRIBED</source>
        <translation>Not Subscribed</translation>
    </message>
    <message>
        <source>IDS_NOT_SUBSCRIBED_TO_BACKUP_SERVICE</source>
        <translation>Not subscribed to backup service</translation>
    </message>
    <message>
        <source>IDS_NOT_SUBSCRIBED_TO_CLOUD_SERVICES</source>
        <translation>You are not subscribed to cloud storage services</translation>
    </message>
    <message>
        <source>IDS_NO_PRIVILEGES_SERVICE</source>
        <translation>You do not have permission to manage services</translation>
    </message>
    <message>
        <source>IDS_NO_SERVICES_REGISTERED_HEADER</source>
        <translation>No Services Registered</translation>
    </message>
    <message>
        <source>IDS_NO_SERVICES_REGISTERED_INFO</source>
        <translation>No services registered</translation>
    </message>
    <message>
        <source>IDS_OS</source>
        <translation>Operating System:</translation>
    </message>
    <message>
        <source>IDS_PREPARING</source>
        <translation>Preparing</translation>
    </message>
    <message>
        <source>IDS_RECONNECT_IN</source>
        <translation>reconnect in</translation>
    </message>
    <message>
        <source>IDS_REMAINING</source>
        <translation>remaining</translation>
    </message>
    <message>
        <source>IDS_RESTORE</source>
        <translation>Restore</translation>
    </message>
    <message>
        <source>IDS_RESTORED</source>
        <translation>restored</translation>
    </message>
    <message>
        <source>IDS_RESTORE_BTN_TXT</source>
        <translation>Restore</translation>
    </message>
    <message>
        <source>IDS_RESTORING</source>
        <translation>Restoring</translation>
    </message>
    <message>
        <source>IDS_RETRIEVING_VOLUME_INFO</source>
        <translation>Retrieving volume information</translation>
    </message>
    <message>
        <source>IDS_RETRY ATTEMPT</source>
        <translation>Retry in %1</translation>
    </message>
    <message>
        <source>IDS_RETRYING</source>
        <translation>Retrying...</translation>
    </message>
    <message>
        <source>IDS_RUNNIG_IDLE</source>
        <translation>Idle</translation>
    </message>
    <message>
        <source>IDS_RUNNIG_POST_SCRIPT</source>
        <translation>Running post-%1 script</translation>
    </message>
    <message>
        <source>IDS_RUNNIG_PRE_SCRIPT</source>
        <translation>Running pre-%1 script</translation>
    </message>
    <message>
        <source>IDS_SCANNING_FILES</source>
        <translation>Scanning file system (%L1 items)</translation>
    </message>
    <message>
        <source>IDS_SEEDING</source>
        <translation>Seeding</translation>
    </message>
    <message>
        <source>IDS_SERVER_NOT_READY</source>
        <translation>Server is not ready</translation>
    </message>
    <message>
        <source>IDS_SERVICE_ISR_RUNNING</source>
        <translation>Service is not running</translation>
    </message>
    <message>
        <source>IDS_SETTING_SESSION</source>
        <translation>Setting up session...</translation>
    </message>
    <message>
        <source>IDS_SHOW</source>
        <translation>Open folder</translation>
    </message>
    <message>
        <source>IDS_STANDARD</source>
        <translation>Standard</translation>
    </message>
    <message>
        <source>IDS_STOPPED_USER_REQ</source>
        <translation>Stopped at user's request</translation>
    </message>
    <message>
        <source>IDS_SYNC_IN_PROCESS</source>
        <translation>Sync in progress</translation>
    </message>
    <message>
        <source>IDS_TIME_AGO</source>
        <translation>%1 ago</translation>
    </message>
    <message>
        <source>IDS_UNKNOWN</source>
        <translation>unknown</translation>
    </message>
    <message>
        <source>IDS_UPLOADING</source>
        <translation>Uploading</translation>
    </message>
    <message>
        <source>IDS_VIEW_ONLINE</source>
        <translation>View online</translation>
    </message>
    <message>
        <source>IDS_WAITING</source>
        <translation>Backup server is busy. Backup will start when available</translation>
    </message>
    <message>
        <source>IDS_YOU_DONT_HAVE_PERM</source>
        <translation>You do not have permission to configure %1</translation>
    </message>
</context>
<context>
    <name>WYXModalLoding</name>
    <message>
        <source>IDS_CONNECTING</source>
        <translation>Connecting</translation>
    </message>
    <message>
        <source>IDS_LOADING_FORM</source>
        <translation>Loading form</translation>
    </message>
</context>
<context>
    <name>WYXWebPageWithLoading</name>
    <message>
        <source>IDS_PLEASE_WAIT</source>
        <translation>Please Wait...</translation>
    </message>
</context>
<context>
    <name>UnsupportedContentHandler</name>
    <message>
        <source>IDS_SAVE_AS</source>
        <translation>Save As</translation>
    </message>
</context>
<context>
    <name>SettingsDialog</name>
    <message>
        <source>IDS_TITLE_SETTINGS_WINDOW</source>
        <translation>%1 Settings</translation>
    </message>
</context>
<context>
    <name>WYXCmdDialog</name>
    <message>
        <source>Form</source>
        <translation>Form</translation>
    </message>
</context>
<context>
    <name>WYXModalInteractive</name>
    <message>
        <source>IDS_CONFIGURE</source>
        <translation>Configure</translation>
    </message>
    <message>
        <source>IDS_ARE_YOU_SURE_REPLACE</source>
        <translation>Are you sure you want to replace %1?</translation>
    </message>
    <message>
        <source>IDS_CONFIRM_REPLACEMENT_TEXT</source>
        <translation>Once the computer has been replaced, you will be able to restore files from its backup. The old computer will be disconnected from the services.</translation>
    </message>
    <message>
        <source>IDS_CANCEL</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>IDS_OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>IDS_INITIALIZATION_REQUIRED</source>
        <translation>Initialization Required</translation>
    </message>
    <message>
        <source>IDS_SAVE</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>IDS_AUTO_GEN_KEY_TXT</source>
        <translation>Use an automatically generated encryption key</translation>
    </message>
    <message>
        <source>IDS_SECRET_PASSPHRASE</source>
        <translation>Secret Passphrase</translation>
    </message>
    <message>
        <source>IDS_RETYPE_PASSPHRASE</source>
        <translation>Retype Passphrase</translation>
    </message>
    <message>
        <source>IDS_USE_OUN_KEY_TXT</source>
        <translation>Use my own secret passphrase</translation>
    </message>
    <message>
        <source>IDS_INIT_REQUIRED</source>
        <translation>Initialization required</translation>
    </message>
    <message>
        <source>IDS_PROTECTED_BACKUP_EXIST</source>
        <translation>A passphrase-protected backup already exists in your account</translation>
    </message>
    <message>
        <source>IDS_PASSPHRASE</source>
        <translation>Passphrase</translation>
    </message>
    <message>
        <source>IDS_INIT</source>
        <translation>Initialize</translation>
    </message>
    <message>
        <source>IDS_INVALID_PASSPHRASE</source>
        <translation>Invalid passphrase</translation>
    </message>
    <message>
        <source>IDS_INVALID_PASSPHRASE_CONTAIN_USER</source>
        <translation>The selected passphrase must not contain the username</translation>
    </message>
    <message>
        <source>IDS_INVALID_PASSPHRASE_FAILED_TO_GET_USER</source>
        <translation>Failed to get user</translation>
    </message>
    <message>
        <source>IDS_INVALID_PASSPHRASE_INVALID_CONTENT</source>
        <translation>The selected passphrase must contain at least one letter and at least one digit</translation>
    </message>
    <message>
        <source>IDS_INVALID_PASSPHRASE_INVALID_LENGTH</source>
        <translation>Passphrase must be at least 7 characters</translation>
    </message>
    <message>
        <source>IDS_PASSPHRASE_MISMATCH</source>
        <translation>Passphrase mismatch</translation>
    </message>
    <message>
        <source>IDS_WRONG_PASSPHRASE</source>
        <translation>Wrong passphrase</translation>
    </message>
</context>
<context>
    <name>WYXWizard</name>
    <message>
        <source>IDS_WELCOME</source>
        <translation>Welcome to %1</translation>
    </message>
    <message>
        <source>IDS_SERVER</source>
        <translation>To sign in, enter the address of your Portal or Gateway</translation>
    </message>
    <message>
        <source>IDS_SERVER_EDIT_LINE</source>
        <translation>Enter Server Address</translation>
    </message>
    <message>
        <source>IDS_CONTINUE</source>
        <translation>Continue</translation>
    </message>
    <message>
        <source>IDS_ADVANCED</source>
        <translation>Advanced...</translation>
    </message>
    <message>
        <source>IDS_SIGNIN_TITLE</source>
        <translation>Sign in</translation>
    </message>
    <message>
        <source>IDS_PASSWORD</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>IDS_USERNAME</source>
        <translation>Username</translation>
    </message>
    <message>
        <source>IDS_SIGN_IN </source>
        <translation>Sign in</translation>
    </message>
    <message>
        <source>IDS_BACK</source>
        <translation>Back</translation>
    </message>
    <message>
        <source>IDS_YOUR_SUBSCRIPTION_INCLUDE</source>
        <translation>Your Subscription Includes</translation>
    </message>
    <message>
        <source>IDS_WE_WILL_GUIDE_YOU</source>
        <translation>This wizard will guide you through a few short steps, to get you started with %1 services.</translation>
    </message>
    <message>
        <source>IDS_IN_YOUR_SYSTEM_TRAY</source>
        <translation>In Your System Tray</translation>
    </message>
    <message>
        <source>12:10</source>
        <translation>12:10</translation>
    </message>
    <message>
        <source>IDS_LOOK_FOR_CLOUD_ICON</source>
        <translation>To access or configure the %1, look for this icon.</translation>
    </message>
    <message>
        <source>IDS_ICON_HIDDEN</source>
        <translation>If the icon is hidden, click here.</translation>
    </message>
    <message>
        <source>IDS_CLOUD_BACKUP_USAGE_INFO</source>
        <translation>%1 will back up your selected folders on a regular basis to protect your content. With %1, you can recover your files, as well as restore older versions of files and folders.</translation>
    </message>
    <message>
        <source>IDS_CLOUD_BACKUP</source>
        <translation>Cloud Backup</translation>
    </message>
    <message>
        <source>IDS_CUMULO_USAGE_INFO</source>
        <translation>The Cumulo folder has been added to your desktop. Look for the Cumulo icon.</translation>
    </message>
    <message>
        <source>IDS_CUMULO</source>
        <translation>Cumulo</translation>
    </message>
    <message>
        <source>IDS_DRAG_FILES_INTO</source>
        <translation>The Cumulo folder contains your synchronized folders.</translation>
    </message>
    <message>
        <source>IDS_IN_YUOR_FILE_EXPLORER</source>
        <translation>In Your File Explorer</translation>
    </message>
    <message>
        <source>IDS_PRODUCT</source>
        <translation>Backup Agent</translation>
    </message>
    <message>
        <source>IDS_REMOVE_FROM_BACKUP</source>
        <translation>Remove from backup</translation>
    </message>
    <message>
        <source>IDS_ADD_TO_BACKUP</source>
        <translation>Add to backup</translation>
    </message>
    <message>
        <source>IDS_YOU_CAN_ADD_OR_REMOVE</source>
        <translation>You can add or remove files or folders at any time, via the right-click menu or the system tray menu.</translation>
    </message>
    <message>
        <source>IDS_NO_FOLDERS_FOR_BACKUP</source>
        <translation>No files are selected for backup.</translation>
    </message>
    <message>
        <source>IDS_FILES_TO_BACKUP</source>
        <translation>Files to Back Up</translation>
    </message>
    <message>
        <source>IDS_ADD_FILES_AND_FOLDERS</source>
        <translation>Add Files and Folders</translation>
    </message>
    <message>
        <source>IDS_SCHEDULED_INFO</source>
        <translation>Schedule Info</translation>
    </message>
    <message>
        <source>IDS_SCHEDULE</source>
        <translation>Schedule</translation>
    </message>
    <message>
        <source>IDS_CHANGE</source>
        <translation>Change</translation>
    </message>
    <message>
        <source>IDS_ALLOW_GENERATE_PASSPHRASE</source>
        <translation>Allow %1 to automatically generate and store my key</translation>
    </message>
    <message>
        <source>IDS_ECNRYPTION</source>
        <translation>Encryption</translation>
    </message>
    <message>
        <source>IDS_SETUP_YOUR_BACKUP</source>
        <translation>Set Up Your Cloud Backup</translation>
    </message>
    <message>
        <source>IDS_ALL_DONE</source>
        <translation>All Done!</translation>
    </message>
    <message>
        <source>IDS_ACTIVATING_HEADER</source>
        <translation>Activating %1</translation>
    </message>
    <message>
        <source>IDS_ALREADY_CONNECTED</source>
        <translation>Another computer has already connected to your account.</translation>
    </message>
    <message>
        <source>IDS_SET_NEW_COMPUTER</source>
        <translation>Set up as a new computer</translation>
    </message>
    <message>
        <source>IDS_REPLACE_EXISTING_COMPUTER</source>
        <translation>Replace an existing computer</translation>
    </message>
    <message>
        <source>IDS_NOT_NOW</source>
        <translation>Set up later</translation>
    </message>
    <message>
        <source>IDS_RESTORE_HEADER</source>
        <translation>Restore</translation>
    </message>
    <message>
        <source>IDS_SKIP_RESTORE</source>
        <translation>Skip restore</translation>
    </message>
    <message>
        <source>IDS_RESTORE_MY_FILES</source>
        <translation>Restore My Files</translation>
    </message>
    <message>
        <source>IDS_THIS_COMPUTER_HAS</source>
        <translation>This computer has</translation>
    </message>
    <message>
        <source>IDS_OF_BACKED_UP_FILES</source>
        <translation>of backed up files</translation>
    </message>
    <message>
        <source>IDS_CALCULATING</source>
        <translation>Calculating...</translation>
    </message>
    <message>
        <source>IDS_RE_AUTHRNTICATION_REQUIRED</source>
        <translation>Re-authentication Required</translation>
    </message>
    <message>
        <source>IDS_RETRY</source>
        <translation>Retry %1</translation>
    </message>
    <message>
        <source>IDS_ERROR_STATUS</source>
        <translation>Error: %1</translation>
    </message>
    <message>
        <source>IDS_SERVER_FIELD_EMPTY</source>
        <translation>Server field is empty</translation>
    </message>
    <message>
        <source>IDS_INVALID_HOSTNAME</source>
        <translation>Invalid hostname</translation>
    </message>
    <message>
        <source>IDS_FAILED_IDENTIFY_SERVER</source>
        <translation>Failed to identify the server</translation>
    </message>
    <message>
        <source>IDS_USER_FIELD_EMPTY</source>
        <translation>Username field is empty</translation>
    </message>
    <message>
        <source>IDS_PASSWORD_FIELD_EMPTY</source>
        <translation>Password field is empty</translation>
    </message>
    <message>
        <source>IDS_CUMULO_USAGE_INFO_MAC</source>
        <translation>The Cumulo folder has been added to your computer.</translation>
    </message>
    <message>
        <source>IDS_DRAG_FILES_INTO_MAC</source>
        <translation>Look for the Cumulo shortcut in your Favorites menu. Place files in your Cumulo folders to sync them.</translation>
    </message>
    <message>
        <source>IDS_USER_MUST_INSERT_PASSPHRASE</source>
        <translation>Please set a passphrase for encrypting your data.</translation>
    </message>
    <message>
        <source>IDS_PASSHPHRASE_WAS_CHOSEN</source>
        <translation>You have set an encryption passphrase.</translation>
    </message>
    <message>
        <source>IDS_YOU_WILL_USE</source>
        <translation>You will use</translation>
    </message>
    <message>
        <source>IDS_NO_CLOUD_QUOTA</source>
        <translation>You have no quota on your cloud.</translation>
    </message>
    <message>
        <source>IDS_OF_YOUR</source>
        <translation>of your</translation>
    </message>
    <message>
        <source>IDS_QUOTA</source>
        <translation>quota</translation>
    </message>
    <message>
        <source>IDS_UNDEFINED</source>
        <translation>Undefined</translation>
    </message>
    <message>
        <source>IDS_FAILED_TO_ATTACH_FOLDER</source>
        <translation>Failed to attach folder.</translation>
    </message>
    <message>
        <source>IDS_THIS_COMPUTER_HAS_NO_BACKUP</source>
        <translation>This computer has no backed up files.</translation>
    </message>
    <message>
        <source>IDS_BACKUP_WILL_OCCURE</source>
        <translation>Backup will occur</translation>
    </message>
    <message>
        <source>IDS_MANUALLY</source>
        <translation>manually</translation>
    </message>
    <message>
        <source>IDS_EVERY</source>
        <translation>every</translation>
    </message>
    <message>
        <source>HOUR</source>
        <translation>hour</translation>
    </message>
    <message>
        <source>ON</source>
        <translation>on</translation>
    </message>
    <message>
        <source>DAY_OF_THE_MONTH</source>
        <translation>day of the month</translation>
    </message>
    <message>
        <source>IDS_HOURS</source>
        <translation>hours</translation>
    </message>
    <message>
        <source>IDS_AND</source>
        <translation>and</translation>
    </message>
    <message>
        <source>IDS_MINUTES</source>
        <translation>minutes</translation>
    </message>
    <message>
        <source>IDS_DAY</source>
        <translation>day</translation>
    </message>
    <message>
        <source>IDS_AT</source>
        <translation>at</translation>
    </message>
    <message>
        <source>IDS_FROM</source>
        <translation>from</translation>
    </message>
    <message>
        <source>IDS_TO</source>
        <translation>to</translation>
    </message>
</context>
<context>
    <name>ContextMenuActionSyncError</name>
    <message>
        <source>IDS_CONETXT_MENU_SYNC_ERROR</source>
        <translation>Sync error</translation>
    </message>
    <message>
        <source>IDS_SYNC_ERROR_REJECTED_BY_POLICY</source>
        <translation>rejected by policy</translation>
    </message>
    <message>
        <source>IDS_SYNC_ERROR_READ_ONLY</source>
        <translation>read only</translation>
    </message>
    <message>
        <source>IDS_SYNC_ERROR_OUT_OF_QUOTA</source>
        <translation>out of quota</translation>
    </message>
</context>
<context>
    <name>ContextMenuActionAddToBackup</name>
    <message>
        <source>IDS_CONETXT_MENU_ADD_TO_BACKUP</source>
        <translation>Add to backup</translation>
    </message>
</context>
<context>
    <name>ContextMenuActionRemoveFromBackup</name>
    <message>
        <source>IDS_CONETXT_MENU_REMOVE_FROM_BACKUP</source>
        <translation>Remove from backup</translation>
    </message>
</context>
<context>
    <name>ContextMenuActionSyncFolder</name>
    <message>
        <source>IDS_CONETXT_MENU_SYNC_FOLDER</source>
        <translation>Sync this folder</translation>
    </message>
</context>
<context>
    <name>ContextMenuActionStopSyncFolder</name>
    <message>
        <source>IDS_CONETXT_MENU_STOP_SYNC_FOLDER</source>
        <translation>Stop syncing this folder</translation>
    </message>
    <message>
        <source>IDS_UNKONWN_RESPONSE</source>
        <translation>Unknown response</translation>
    </message>
</context>
<context>
    <name>ContextMenuActionExcludeIncludeSync</name>
    <message>
        <source>IDS_CONETXT_MENU_INCLUDE_IN_SYNC</source>
        <translation>Include folder in sync</translation>
    </message>
    <message>
        <source>IDS_CONETXT_MENU_EXCLUDE_FROM_SYNC</source>
        <translation>Exclude folder from sync</translation>
    </message>
    <message>
        <source>IDS_COMMAND_INCLUDE_IN_SYNC</source>
        <translation>Include in sync</translation>
    </message>
    <message>
        <source>IDS_COMMAND_EXCLUDE_FROM_SYNC</source>
        <translation>Exclude from sync</translation>
    </message>
    <message>
        <source>IDS_FAILED_COMMAND_INCLUDE_IN_SYNC</source>
        <translation>Include in sync failed</translation>
    </message>
    <message>
        <source>IDS_FAILED_COMMAND_EXCLUDE_FROM_SYNC</source>
        <translation>Exclude from sync failed</translation>
    </message>
</context>
<context>
    <name>ContextMenuActionShareThis</name>
    <message>
        <source>IDS_CONETXT_MENU_SHARE_THIS_FILE</source>
        <translation>Share this file</translation>
    </message>
    <message>
        <source>IDS_CONETXT_MENU_SHARE_THIS_FOLDER</source>
        <translation>Share this folder</translation>
    </message>
</context>
<context>
    <name>ContextMenuActionBrowseFolderOnline</name>
    <message>
        <source>IDS_CONETXT_MENU_BROWSE_FOLDER_ONLINE</source>
        <translation>Browse online</translation>
    </message>
</context>
<context>
    <name>ContextMenuActionViewOnlineFileVersion</name>
    <message>
        <source>IDS_CONETXT_MENU_VIEW_ONLINE</source>
        <translation>View online</translation>
    </message>
    <message>
        <source>IDS_SYNCED_FILE_VERSION_HISTORY</source>
        <translation>Version history</translation>
    </message>
</context>
<context>
    <name>ContextMenuActionCopyLink</name>
    <message>
        <source>IDS_CONETXT_MENU_COPY_LINK</source>
        <translation>Copy link...</translation>
    </message>
</context>
<context>
    <name>contextMenuActionOpenBackupFolder</name>
    <message>
        <source>IDS_CONETXT_MENU_OPEN_BACKUP_FOLDER</source>
        <translation>Open backup folder</translation>
    </message>
</context>
<context>
    <name>ContextMenuUrlAction</name>
    <message>
        <source>IDS_UNKONWN_RESPONSE</source>
        <translation>Unknown response</translation>
    </message>
</context>
<context>
    <name>WYXCommand</name>
    <message>
        <source>IDS_UNKONWN_RESPONSE</source>
        <translation>Unknown response</translation>
    </message>
</context>
<context>
    <name>CmdSyncFolder</name>
    <message>
        <source>IDS_COMMAND_SYNC_FOLDER</source>
        <translation>Start syncing </translation>
    </message>
    <message>
        <source>IDS_COMMAND_STOP_SYNC_FOLDER</source>
        <translation>Stop syncing</translation>
    </message>
    <message>
        <source>IDS_FAILED_COMMAND_SYNC_FOLDER</source>
        <translation>Failed to start syncing %1</translation>
    </message>
    <message>
        <source>IDS_FAILED_COMMAND_STOP_SYNC_FOLDER</source>
        <translation>Failed to stop syncing %1</translation>
    </message>
</context>
<context>
    <name>CmdCopyLink</name>
    <message>
        <source>IDS_COMMAND_COPY_LINK</source>
        <translation>Copy link</translation>
    </message>
    <message>
        <source>IDS_FAILED_COPY_LINK</source>
        <translation>Failed to copy link</translation>
    </message>
</context>
<context>
    <name>CmdIncludeInSync</name>
    <message>
        <source>IDS_COMMAND_INCLUDE_IN_SYNC</source>
        <translation>Include in sync</translation>
    </message>
    <message>
        <source>IDS_COMMAND_EXCLUDE_FROM_SYNC</source>
        <translation>Exclude from sync</translation>
    </message>
    <message>
        <source>IDS_FAILED_COMMAND_INCLUDE_IN_SYNC</source>
        <translation>Include in sync failed</translation>
    </message>
    <message>
        <source>IDS_FAILED_COMMAND_EXCLUDE_FROM_SYNC</source>
        <translation>Exclude from sync failed</translation>
    </message>
</context>
<context>
    <name>CmdAccessToStubFolder</name>
    <message>
        <source>IDS_COMMAND_SYNC_STUB_FOLDER</source>
        <translation>Sync cloud folder</translation>
    </message>
    <message>
        <source>IDS_FAILED_SYNC_STUB_FOLDER</source>
        <translation>Failed Syncing folder</translation>
    </message>
    <message>
        <source>IDS_CONNECTION_WARNING</source>
        <translation>Cannot sync folder</translation>
    </message>
    <message>
        <source>IDS_CAN_NOT_SYN_FOLDER_BECAUSE_CONNECTION</source>
        <translation>Please check connection to portal</translation>
    </message>
    <message>
        <source>IDS_SYNC_SUSPENDED_WARNING</source>
        <translation>Cannot sync folder</translation>
    </message>
    <message>
        <source>IDS_CAN_NOT_SYN_FOLDER_BECAUSE_SYNC_SUSPENDED</source>
        <translation>Please unsuspend the Sync module</translation>
    </message>
</context>
<context>
    <name>WYXMessage</name>
    <message>
        <source>IDS_ACCESS_TO_CLOUD_FOLDER</source>
        <translation>Access to cloud folder</translation>
    </message>
    <message>
        <source>IDS_NOT_YET_SYNCED</source>
        <translation>This folder is not yet synced to this PC</translation>
    </message>
    <message>
        <source>IDS_SYNC_THIS_FOLDER</source>
        <translation>Sync this folder</translation>
    </message>
    <message>
        <source>IDS_LABEL_TITLE_QUESTION</source>
        <translation>Are you sure?</translation>
    </message>
    <message>
        <source>IDS_YES_STOP_SYNCING_BUTTON</source>
        <translation>Yes, stop syncing</translation>
    </message>
    <message>
        <source>IDS_LABEL_MSG1_QUESTION</source>
        <translation>All contents of this folder will be removed from your</translation>
    </message>
    <message>
        <source>IDS_LABEL_MSG2_QUESTION</source>
        <translation>computer. This will not affect files already synced to the cloud.</translation>
    </message>
    <message>
        <source>IDS_NO_BUTTON</source>
        <translation>No</translation>
    </message>
    <message>
        <source>IDS_LABEL_TITLE1_ALERT</source>
        <translation>Can&apos;t stop syncing</translation>
    </message>
    <message>
        <source>IDS_CANCEL_ALERT_BUTTON</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>IDS_LABEL_TITLE2_ALERT</source>
        <translation>this folder</translation>
    </message>
    <message>
        <source>IDS_LABEL_MSG1_ALERT</source>
        <translation>There are files in this folder which are currently</translation>
    </message>
    <message>
        <source>IDS_TRY_AGAIN_ALERT_BUTTON</source>
        <translation>Try Again</translation>
    </message>
    <message>
        <source>IDS_LABEL_MSG2_ALERT</source>
        <translation>in use by an application.</translation>
    </message>
</context>
</TS>
