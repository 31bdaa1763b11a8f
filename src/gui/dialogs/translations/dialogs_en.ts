<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>YAuthPatchErrorDialog</name>
    <message>
        <source>yauth.patch.error.title</source>
        <translation>Error patching client</translation>
    </message>
    <message>
        <source>yauth.hidebutton.text</source>
        <translation>Hide</translation>
    </message>
    <message>
        <source>yauth.patch.retrying.in.%1</source>
        <translation>Retrying in %1 seconds</translation>
    </message>
    <message>
        <source>yauth.patch.retrying</source>
        <translation>Retrying...</translation>
    </message>
</context>
<context>
    <name>MountpointCreateDialog</name>
    <message>
        <source>You need to chose another name for the backupfolder</source>
        <translation>You need to chose a different name for the backupfolder</translation>
    </message>
    <message>
        <source>Try name</source>
        <translation>Create</translation>
    </message>
</context>
<context>
    <name>StartupWindow</name>
    <message>
        <source>Patching client</source>
        <translation>Upgrading application...</translation>
    </message>
    <message>
        <source>This may take up to an hour depending on the size of your backup</source>
        <translation>This may take a long time depending on the size of your backup</translation>
    </message>
    <message>
        <source>%1 was started as paused</source>
        <translation>%1 was started in paused mode</translation>
    </message>
    <message>
        <source>Downloading new version of %1. please wait</source>
        <translation>Downloading the latest version of %1. Please wait...</translation>
    </message>
</context>
</TS>
