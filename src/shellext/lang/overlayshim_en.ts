<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>YLocale::YTrans</name>
    <message>
        <source>yelvocloud.longname</source>
        <translation>Yelvocloud</translation>
    </message>
    <message>
        <source>View folder online...</source>
        <translation>View folder online...</translation>
    </message>
    <message>
        <source>View file online...</source>
        <translation>View file online...</translation>
    </message>
    <message>
        <source>Share this folder...</source>
        <translation>Share this folder...</translation>
    </message>
    <message>
        <source>Share this file...</source>
        <translation>Share this file...</translation>
    </message>
    <message>
        <source>View shared folder options...</source>
        <translation>Shared folder options...</translation>
    </message>
    <message>
        <source>Remove folder and subfolders from backup...</source>
        <translation>Remove folder and subfolders from backup...</translation>
    </message>
    <message>
        <source>Exclude folder from backup</source>
        <translation>Exclude folder from backup</translation>
    </message>
    <message>
        <source>Exclude file from backup</source>
        <translation>Exclude file from backup</translation>
    </message>
    <message>
        <source>Include folder in backup</source>
        <translation>Include folder in backup</translation>
    </message>
    <message>
        <source>Include file in backup</source>
        <translation>Include file in backup</translation>
    </message>
    <message>
        <source>Add folder to backup</source>
        <translation>Add folder to backup</translation>
    </message>
    <message>
        <source>Open %1 appliction</source>
        <translation>Open %1 application</translation>
    </message>
    <message>
        <source>Parent folder excluded from backup</source>
        <translation>Parent folder excluded from backup</translation>
    </message>
    <message>
        <source>A subfolder is already added to backup</source>
        <translation>A subfolder is already added to backup</translation>
    </message>
</context>
</TS>
