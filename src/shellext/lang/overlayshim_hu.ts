<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="hu">
<context>
    <name>YLocale::YTrans</name>
    <message>
        <source>yelvocloud.longname</source>
        <translation>Yelvocloud</translation>
    </message>
    <message>
        <source>View folder online...</source>
        <translation>Mappa online megtekintése...</translation>
    </message>
    <message>
        <source>View file online...</source>
        <translation>Fájl online megtekintése...</translation>
    </message>
    <message>
        <source>Share this folder...</source>
        <translation>A mappa megosztása…</translation>
    </message>
    <message>
        <source>Share this file...</source>
        <translation>A fájl megosztása…</translation>
    </message>
    <message>
        <source>View shared folder options...</source>
        <translation>Megosztott mappa beállításai…</translation>
    </message>
</context>
</TS>
