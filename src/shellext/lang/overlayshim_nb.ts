<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="nb">
<context>
    <name>YLocale::YTrans</name>
    <message>
        <source>yelvocloud.longname</source>
        <translation>Yelvocloud</translation>
    </message>
    <message>
        <source>View folder online...</source>
        <translation>Utforsk mappen på nett...</translation>
    </message>
    <message>
        <source>View file online...</source>
        <translation>Åpne filen på nett...</translation>
    </message>
    <message>
        <source>Share this folder...</source>
        <translation>Del denne mappen...</translation>
    </message>
    <message>
        <source>Share this file...</source>
        <translation>Del denne filen...</translation>
    </message>
    <message>
        <source>View shared folder options...</source>
        <translation>Alternativer for delt mappe...</translation>
    </message>
</context>
</TS>
