<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>YWSystemTray</name>
    <message>
        <source>All is good :)</source>
        <translation>Up to date</translation>
    </message>
    <message>
        <source>ywsystray.status.disconnected</source>
        <translation>Not connected</translation>
    </message>
    <message>
        <source>ywsystray.status.paused</source>
        <translation>Paused by user</translation>
    </message>
    <message>
        <source>ywsystray.status.Maintenance...</source>
        <translation>Performing maintenance. Please wait...</translation>
    </message>
    <message>
        <source>ywsystray.status.Starting...</source>
        <translation>Starting...</translation>
    </message>
    <message>
        <source>ywsystray.status.startup</source>
        <translation>Starting...</translation>
    </message>
    <message>
        <source>Synching</source>
        <translation>Synching...</translation>
    </message>
    <message>
        <source>The sync folder is not present.. %1 files could not be synched</source>
        <translation>The sync folder is not present. %1 files could not be synched</translation>
    </message>
    <message>
        <source>1 file has not been properly uploaded. Retrying</source>
        <translation>1 file has not been properly uploaded. Retrying soon</translation>
    </message>
    <message>
        <source>%1 files have not been properly uploaded. Retrying</source>
        <translation>%1 files have not been properly uploaded. Retrying soon</translation>
    </message>
    <message>
        <source>1 folder has not been properly deleted. Retrying</source>
        <translation>1 folder has not been properly deleted. Retrying soon</translation>
    </message>
    <message>
        <source>%1 folders have not been properly deleted. Retrying</source>
        <translation>%1 folders have not been properly deleted. Retrying soon</translation>
    </message>
    <message>
        <source>1 file has not been properly deleted. Retrying</source>
        <translation>1 file has not been properly deleted. Retrying soon</translation>
    </message>
    <message>
        <source>%1 files have not been properly deleted. Retrying</source>
        <translation>%1 files have not been properly deleted. Retrying soon</translation>
    </message>
    <message>
        <source>%1 files/folders have not been properly deleted. Retrying</source>
        <translation>%1 files/folders have not been properly deleted. Retrying soon</translation>
    </message>
    <message>
        <source>ywsystray.connection.connected.unlimited</source>
        <translation>Unlimited account</translation>
    </message>
    <message>
        <source>ywsystray.connection.connected.unlimited.used.mb_%1</source>
        <translation>Unlimited account (%1 MB used)</translation>
    </message>
    <message>
        <source>ywsystray.connection.connected.unlimited.used.gb_%1</source>
        <translation>Unlimited account (%1 GB used)</translation>
    </message>
    <message>
        <source>ywsystray.connection.connected.limited_%1</source>
        <translation>%1 GB account</translation>
    </message>
    <message>
        <source>ywsystray.connection.connected.limited.used_%1_%2</source>
        <translation>%1 GB account (%2% used)</translation>
    </message>
    <message>
        <source>ywsystray.disconnect</source>
        <translation>Pause synchronization</translation>
    </message>
    <message>
        <source>ywsystray.connect</source>
        <translation>Continue synchronization</translation>
    </message>
    <message>
        <source>Patching client...</source>
        <translation>Upgrading application...</translation>
    </message>
    <message>
        <source>Performing maintannce...</source>
        <translation>Performing maintenance...</translation>
    </message>
    <message>
        <source>Open %1 folder...</source>
        <translation>%1 Sync Folder...</translation>
    </message>
    <message>
        <source>Open %1 website...</source>
        <translation>Visit %1 website...</translation>
    </message>
    <message>
        <source>Share folder...</source>
        <translation>Share a folder...</translation>
    </message>
    <message>
        <source>ywsystray.support</source>
        <translation>Help</translation>
    </message>
    <message>
        <source>ywsystray.facebookLink</source>
        <translation>Follow us on Facebook...</translation>
    </message>
    <message>
        <source>ywsystray.support.faq</source>
        <translation>Frequently Asked Questions...</translation>
    </message>
    <message>
        <source>ywsystray.support.forum</source>
        <translation>Customer Forum...</translation>
    </message>
    <message>
        <source>ywsystray.support.weblink</source>
        <translation>Support</translation>
    </message>
    <message>
        <source>ywsysttray.UpgradeAccount</source>
        <translation>Upgrade account...</translation>
    </message>
    <message>
        <source>ywsystray.about</source>
        <translation>About</translation>
    </message>
    <message>
        <source>ywsystray.quit</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>ywsystray.getmore</source>
        <translation>Get more storage</translation>
    </message>
    <message>
        <source>ywsystray.getmoreUpgrade</source>
        <translation>Buy more storage space...</translation>
    </message>
    <message>
        <source>Quitting... Please wait</source>
        <translation>Shutting down. Please wait...</translation>
    </message>
    <message>
        <source>systray.codeLink %1</source>
        <translation>%1</translation>
    </message>
</context>
</TS>
