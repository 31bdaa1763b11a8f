<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>YLocale::YTrans</name>
    <message>
        <source>yelvocloud.longname</source>
        <translation>Yelvocloud</translation>
    </message>
    <message>
        <source>View folder online...</source>
        <translation>Ordner online öffnen...</translation>
    </message>
    <message>
        <source>View file online...</source>
        <translation>Datei online öffnen...</translation>
    </message>
    <message>
        <source>Share this folder...</source>
        <translation>Diesen Ordner freigeben...</translation>
    </message>
    <message>
        <source>Share this file...</source>
        <translation>Diese Datei freigeben...</translation>
    </message>
    <message>
        <source>View shared folder options...</source>
        <translation>Optionen für freigegebene Ordner...</translation>
    </message>
</context>
</TS>
