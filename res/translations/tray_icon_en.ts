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
</TS>
