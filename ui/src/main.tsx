import "react-day-picker/style.css";
import "./styles.css";
import { startInterface } from "./boot";

startInterface();
