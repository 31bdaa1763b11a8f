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
</TS>
