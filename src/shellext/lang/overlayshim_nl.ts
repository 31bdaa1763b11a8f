<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="nl">
<context>
    <name>YLocale::YTrans</name>
    <message>
        <source>yelvocloud.longname</source>
        <translation>Yelvocloud</translation>
    </message>
    <message>
        <source>View folder online...</source>
        <translation>Bekijk map online...</translation>
    </message>
    <message>
        <source>View file online...</source>
        <translation>Bekijk bestand online...</translation>
    </message>
    <message>
        <source>Share this folder...</source>
        <translation>Deel deze map...</translation>
    </message>
    <message>
        <source>Share this file...</source>
        <translation>Deel dit bestand...</translation>
    </message>
    <message>
        <source>View shared folder options...</source>
        <translation>Gedeelde mapopties...</translation>
    </message>
</context>
</TS>
