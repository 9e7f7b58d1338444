<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>CorvaneSyncer::AboutDialog</name>
    <message>
        <source>aboutdlg.title</source>
        <translation>About Corvane Syncer</translation>
    </message>
    <message>
        <source>aboutdlg.caption.product</source>
        <translation>Corvane Syncer</translation>
    </message>
    <message>
        <source>aboutdlg.button.copyright</source>
        <translation>Legal Notices</translation>
    </message>
</context>
<context>
    <name>CorvaneSyncer::ConfirmationDialog</name>
    <message>
        <source>confirm.title.DELETECONFIRM</source>
        <translation>Confirm Delete</translation>
    </message>
    <message>
        <source>confirm.title.text</source>
        <translation>This folder was deleted on this computer:</translation>
    </message>
    <message>
        <source>confirm.caption.DELETE_SERVER</source>
        <translation>Delete it and everything in it on the server too?</translation>
    </message>
    <message>
        <source>confirm.button.DELETE_SERVER</source>
        <translation>Delete on Server</translation>
    </message>
    <message>
        <source>confirm.button.SKIP_DELETE_SERVER</source>
        <translation>Keep on Server</translation>
    </message>
</context>
<context>
    <name>CorvaneSyncer::ConflictDialog</name>
    <message>
        <source>conflict.caption.MOSTRECENT</source>
        <translation>(newer)</translation>
    </message>
    <message>
        <source>conflict.caption.OLDER</source>
        <translation>(older)</translation>
    </message>
    <message>
        <source>conflict.action.KEEP_BOTH</source>
        <translation>Keep both copies</translation>
    </message>
    <message>
        <source>conflict.title.SYNCCONFLICT</source>
        <translation>Sync Conflict</translation>
    </message>
    <message>
        <source>conflict.caption.BOTH_CHANGED</source>
        <translation>It changed both on the server and on this computer:</translation>
    </message>
    <message>
        <source>conflict.action.FROM_CV</source>
        <translation>Keep the server&apos;s copy</translation>
    </message>
    <message>
        <source>conflict.action.FROM_CACHE</source>
        <translation>Keep this computer&apos;s copy</translation>
    </message>
    <message>
        <source>conflict.caption.DELETED_CACHE</source>
        <translation>It was deleted on this computer but changed on the server:</translation>
    </message>
    <message>
        <source>conflict.action.DOWNLOAD_FROM_SERVER</source>
        <translation>Download the server&apos;s copy again</translation>
    </message>
    <message>
        <source>conflict.action.REMOVE_SERVER</source>
        <translation>Delete it on the server too</translation>
    </message>
    <message>
        <source>conflict.caption.DELETED_SERVER</source>
        <translation>It was deleted on the server but changed on this computer:</translation>
    </message>
    <message>
        <source>conflict.action.REMOVE_LOCAL</source>
        <translation>Delete it on this computer too</translation>
    </message>
    <message>
        <source>conflict.action.UPLOAD_TO_SERVER</source>
        <translation>Upload this computer&apos;s copy again</translation>
    </message>
    <message>
        <source>conflict.title.text</source>
        <translation>Please decide how to sync this file.</translation>
    </message>
    <message>
        <source>settings.button.APPLY</source>
        <translation>Apply</translation>
    </message>
    <message>
        <source>%1 bytes</source>
        <translation>%1 bytes</translation>
    </message>
    <message>
        <source>%1 KB</source>
        <translation>%1 KB</translation>
    </message>
    <message>
        <source>%1 MB</source>
        <translation>%1 MB</translation>
    </message>
    <message>
        <source>%1 GB</source>
        <translation>%1 GB</translation>
    </message>
</context>
<context>
    <name>CorvaneSyncer::CopyrightDialog</name>
    <message>
        <source>copyrightdlg.title</source>
        <translation>Legal Notices</translation>
    </message>
    <message>
        <source>copyrightdlg.button.DONE</source>
        <translation>Done</translation>
    </message>
</context>
<context>
    <name>CorvaneSyncer::ProgressDialog</name>
    <message>
        <source>progress.title.PROGRESS</source>
        <translation>Transfers</translation>
    </message>
</context>
<context>
    <name>CorvaneSyncer::SettingsDialog</name>
    <message>
        <source>Currently used: %1 MB</source>
        <translation>Currently used: %1 MB</translation>
    </message>
    <message>
        <source>Currently used: %1 GB</source>
        <translation>Currently used: %1 GB</translation>
    </message>
    <message>
        <source>settings.title.PREFERENCES</source>
        <translation>Preferences</translation>
    </message>
    <message>
        <source>settings.caption.CACHE_GROUP</source>
        <translation>Files kept on this computer</translation>
    </message>
    <message>
        <source>settings.caption.days</source>
        <translation> days</translation>
    </message>
    <message>
        <source>settings.caption.1day</source>
        <translation>1 day</translation>
    </message>
    <message>
        <source>settings.caption.CACHE_DAYS</source>
        <translation>Remove unused files after:</translation>
    </message>
    <message>
        <source>settings.caption.GB</source>
        <translation> GB</translation>
    </message>
    <message>
        <source>settings.caption.CACHE_SIZE</source>
        <translation>Use at most:</translation>
    </message>
    <message>
        <source>settings.button.APPLY</source>
        <translation>Apply</translation>
    </message>
    <message>
        <source>settings.button.CANCEL</source>
        <translation>Cancel</translation>
    </message>
</context>
<context>
    <name>CorvaneSyncer::SyncActivityItem</name>
    <message>
        <source>resource.dgc</source>
        <translation>Device calibrations</translation>
    </message>
    <message>
        <source>resource.fonts</source>
        <translation>Fonts</translation>
    </message>
    <message>
        <source>resource.marks</source>
        <translation>Marks</translation>
    </message>
    <message>
        <source>resource.cms</source>
        <translation>Colour profiles</translation>
    </message>
    <message>
        <source>resource.screens</source>
        <translation>Screens</translation>
    </message>
    <message>
        <source>resource.custom</source>
        <translation>Custom resources</translation>
    </message>
    <message>
        <source>resource.keldrap</source>
        <translation>Keldrap data</translation>
    </message>
</context>
<context>
    <name>CorvaneSyncer::SyncActivityItemDelegate</name>
    <message>
        <source>traywindow.list.action.UPLOADING</source>
        <translation>Uploading</translation>
    </message>
    <message>
        <source>traywindow.list.action.UPLOADED</source>
        <translation>Uploaded</translation>
    </message>
    <message>
        <source>traywindow.list.action.UPLOADFAILED</source>
        <translation>Upload failed</translation>
    </message>
    <message>
        <source>traywindow.list.action.DOWNLOADING</source>
        <translation>Downloading</translation>
    </message>
    <message>
        <source>traywindow.list.action.DOWNLOADED</source>
        <translation>Downloaded</translation>
    </message>
    <message>
        <source>traywindow.list.action.DOWNLOADFAILED</source>
        <translation>Download failed</translation>
    </message>
    <message>
        <source>traywindow.list.action.REMOVING</source>
        <translation>Removing</translation>
    </message>
    <message>
        <source>traywindow.list.action.REMOVED</source>
        <translation>Removed</translation>
    </message>
    <message>
        <source>traywindow.list.action.REMOVEFAILED</source>
        <translation>Removal failed</translation>
    </message>
    <message>
        <source>traywindow.list.action.RENAMING</source>
        <translation>Renaming</translation>
    </message>
    <message>
        <source>traywindow.list.action.RENAMED</source>
        <translation>Renamed</translation>
    </message>
    <message>
        <source>traywindow.list.action.RENAMEFAILED</source>
        <translation>Rename failed</translation>
    </message>
    <message>
        <source>traywindow.list.action.SYNCING</source>
        <translation>Syncing</translation>
    </message>
    <message>
        <source>traywindow.list.action.SYNCED</source>
        <translation>Synced</translation>
    </message>
    <message>
        <source>traywindow.list.action.SYNCFAILED</source>
        <translation>Sync failed</translation>
    </message>
    <message>
        <source>traywindow.list.action.SYNCSUSPENDED</source>
        <translation>Waiting</translation>
    </message>
    <message>
        <source>traywindow.list.duration.days</source>
        <extracomment>%1 is the number of days</extracomment>
        <translation>%1 days ago</translation>
    </message>
    <message>
        <source>traywindow.list.duration.1day</source>
        <translation>1 day ago</translation>
    </message>
    <message>
        <source>traywindow.list.duration.hours</source>
        <extracomment>%1 is the number of hours</extracomment>
        <translation>%1 hr ago</translation>
    </message>
    <message>
        <source>traywindow.list.duration.1hour</source>
        <translation>1 hr ago</translation>
    </message>
    <message>
        <source>traywindow.list.duration.minutes</source>
        <extracomment>%1 is the number of minutes</extracomment>
        <translation>%1 min ago</translation>
    </message>
    <message>
        <source>traywindow.list.duration.1minute</source>
        <translation>1 min ago</translation>
    </message>
    <message>
        <source>traywindow.list.duration.seconds</source>
        <extracomment>%1 is the number of seconds</extracomment>
        <translation>%1 sec ago</translation>
    </message>
    <message>
        <source>traywindow.list.duration.1second</source>
        <translation>1 sec ago</translation>
    </message>
</context>
<context>
    <name>CorvaneSyncer::TrayWindow</name>
    <message>
        <source>trayicon.tooltip.offline</source>
        <translation>Offline: the server cannot be reached</translation>
    </message>
    <message>
        <source>traywindow.banner.text.OFFLINE</source>
        <translation>Offline</translation>
    </message>
    <message>
        <source>trayicon.tooltip.notsignedin</source>
        <translation>Not signed in</translation>
    </message>
    <message>
        <source>traywindow.banner.text.NOTSIGNEDIN</source>
        <translation>Not signed in</translation>
    </message>
    <message>
        <source>trayicon.tooltip.syncing</source>
        <translation>Syncing files…</translation>
    </message>
    <message>
        <source>traywindow.banner.text.SYNCNING</source>
        <translation>Syncing…</translation>
    </message>
    <message>
        <source>trayicon.tooltip.normal</source>
        <translation>All files are up to date</translation>
    </message>
    <message>
        <source>traywindow.banner.text.NORMAL</source>
        <translation>Up to date</translation>
    </message>
    <message>
        <source>traywindow.action.SETTINGS</source>
        <translation>Preferences…</translation>
    </message>
    <message>
        <source>traywindow.action.RESETHISTORY</source>
        <translation>Clear History</translation>
    </message>
    <message>
        <source>traywindow.action.QUIT</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>traywindow.button.PREFERENCES</source>
        <translation>Preferences</translation>
    </message>
    <message>
        <source>traywindow.button.CLEAR</source>
        <translation>Clear</translation>
    </message>
    <message>
        <source>traywindow.button.ABOUT</source>
        <translation>About</translation>
    </message>
    <message>
        <source>traywindow.frame.notconnected</source>
        <extracomment>%1 is the server&apos;s host name</extracomment>
        <translation>The server %1 cannot be reached. Your changes are kept on this computer and sent when it is back.</translation>
    </message>
    <message>
        <source>trayicon.tooltip.base</source>
        <translation>Corvane Syncer</translation>
    </message>
    <message>
        <source>traywindow.quit.title</source>
        <translation>Quit Corvane Syncer</translation>
    </message>
    <message>
        <source>traywindow.quit.text</source>
        <translation>Quit Corvane Syncer? Your files are not synced until it runs again.</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>traywindow.tooltip.CMSWRITELOCK</source>
        <extracomment>%1 name, %2 e-mail, %3 application, %4 host, %5 time of day</extracomment>
        <translation>Waiting for %1 (%2), who has been changing this data in %3 on %4 since %5</translation>
    </message>
    <message>
        <source>traywindow.tooltip.CMSEDITLOCK</source>
        <extracomment>%1 name, %2 e-mail, %3 application, %4 host, %5 time of day</extracomment>
        <translation>Waiting for %1 (%2), who has been editing this data in %3 on %4 since %5</translation>
    </message>
    <message>
        <source>traywindow.tooltip.CMSREADLOCK</source>
        <extracomment>%1 name, %2 e-mail, %3 application, %4 host, %5 time of day</extracomment>
        <translation>Waiting for %1 (%2), who has been reading this data in %3 on %4 since %5</translation>
    </message>
    <message>
        <source>traywindow.tooltip.UpgradeToLatestSyncer</source>
        <translation>The server needs a newer Corvane Syncer. Please install the latest version.</translation>
    </message>
</context>
</TS>
